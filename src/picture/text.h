// Lines of text in the bitmap font, centred on a column, clipped to the frame.
#pragma once

#include <cstdint>

#include "base/types.h"

// The font image and glyph table that draw_text_line draws with; the show sets them
// once at start-up.
void text_set_font(const Pixel* font_image, const GlyphRect* glyphs);

// One line into frame (kFrameWidth x kFrameHeight); nothing without a frame or font.
void draw_text_line(Pixel* frame, std::int32_t centre_x, std::int32_t y, const char* text,
                    std::uint32_t fade);

// The width in pixels of a line as draw_text_line sets it (characters without a
// glyph count nothing).
std::int32_t text_width(const char* text, const GlyphRect* glyphs);
