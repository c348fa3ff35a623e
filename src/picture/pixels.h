// The saturating pixel operations that compose every frame. Geometry is built in:
// FrameBuffer rows of 800 pixels, font rows of 256, tiles of 128. Nothing clips.
#pragma once

#include <cstdint>

#include "base/types.h"

void fade_copy(Pixel* destination, const Pixel* source, std::uint32_t count, std::uint32_t fade);
void blend_glyph(std::int32_t x, std::int32_t y, const GlyphRect* glyph, Pixel* frame,
                 const Pixel* font, std::uint32_t fade);
void restore_strip(Pixel* destination, const Pixel* source);
void copy_tile(Pixel* destination, const Pixel* source);
void clear_band(Pixel* destination, std::uint32_t rows);
