// The screen: taken at 800x600 with the deepest of 32, 24, 16 bits it accepts,
// and the FrameBuffer converted row by row into its pixel format every frame.
#pragma once

#include <cstdint>

#include "base/types.h"

// Takes the screen for the program's window (main_window) in full-screen mode,
// width x height screen pixels, and hides the mouse cursor. 1 when frames can be
// presented, 0 on any failure (the reason recorded); what was taken so far stays
// for display_close. The title is part of the operation as the show calls it but
// names nothing: DirectDraw has no caption, and the window's is the entry point's.
int display_open(const char* title, std::int32_t width, std::int32_t height);

// Shows frame, width x height pixels of 0x00RRGGBB rows with no gaps, converted row
// by row into the screen's format. 1 when shown, 0 when the surface cannot be
// locked (the frame is skipped; the next call tries again).
int display_present(const Pixel* frame);

// Gives the screen back and shows the cursor; releases only what is held, so it is
// safe after any display_open and twice.
void display_close();

// The converter for a screen of bits per pixel with these channel masks (32 or 24
// bits with 0x00FF0000, 0x0000FF00, 0x000000FF; 16 bits 5-6-5 or 5-5-5), or null
// for any other format.
PixelConverter choose_pixel_converter(std::uint32_t bits, std::uint32_t red, std::uint32_t green,
                                      std::uint32_t blue);
