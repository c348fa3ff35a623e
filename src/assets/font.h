// The font image (BMP), the glyph rectangles and the results text.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/rules.h"
#include "base/types.h"

// Reads an uncompressed 8- or 24-bit BMP into a block of 0x00RRGGBB pixels (malloc),
// rows top to bottom; closes the stream on every path. Null on failure.
Pixel* load_bmp_picture(std::FILE* stream, std::int32_t* width_out, std::int32_t* height_out);

// Fills the GlyphTable from the asset and sets the line height. 0 on failure.
int load_glyph_table(const char* name);
const GlyphRect* glyph_table();  // 96 entries; code c is entry c - 32
std::int32_t line_height();      // bottom - top of the entry of 'A'

// Reads the results text into the line store. 0 on failure.
int load_results_text(const char* name);
std::uint32_t results_line_count();
const char* results_line(std::uint32_t index);
