// The four pixel converters: one FrameBuffer row into one screen row.
#pragma once

#include <cstdint>

#include "base/types.h"

void convert_row_32(const Pixel* source, void* destination, std::uint32_t count);
void convert_row_24(const Pixel* source, void* destination, std::uint32_t count);
void convert_row_565(const Pixel* source, void* destination, std::uint32_t count);
void convert_row_555(const Pixel* source, void* destination, std::uint32_t count);

// count pixels of three bytes R, G, B each (a decoded picture's row) into 0x00RRGGBB.
void convert_rgb_in(const std::uint8_t* source, Pixel* destination, std::uint32_t count);
