// The screen: taken at 800x600 with the deepest of 32, 24, 16 bits it accepts,
// and the FrameBuffer converted row by row into its pixel format every frame.
#pragma once

#include <cstdint>

#include "base/types.h"

int display_open(const char* title, std::int32_t width, std::int32_t height);
int display_present(const Pixel* frame);
void display_close();
PixelConverter choose_pixel_converter(std::uint32_t bits, std::uint32_t red, std::uint32_t green,
                                      std::uint32_t blue);
