// Renders the characters 32..127 of a TrueType/OpenType font into a font image 256
// pixels wide and its glyph rectangles, and writes them as font.bmp + font.bmp.fan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/rules.h"
#include "base/types.h"

struct FontgenOptions {
  int size = 18;                   // pixels per em
  std::uint32_t top = 0xFFFFFF;    // colour at a line's top row
  std::uint32_t bottom = 0xFFFFFF; // colour at its bottom row (same as top: one colour)
  int outline = 0;                 // rim width in pixels, 0 for none
  int bits = 24;                   // 24 or 8 bits per pixel in the BMP
};

struct FontgenImage {
  int height = 0;                  // rows; the width is always kFontWidth
  std::vector<Pixel> pixels;       // 0x00RRGGBB, rows top to bottom
  GlyphRect rects[kGlyphCount] = {};
  int line_height = 0;
};

// False with a reason: unreadable file, not a font, a character of 32..126
// missing, a glyph wider than the image, a line taller than 128 rows.
bool fontgen_render(const std::string& font_path, const FontgenOptions& options,
                    FontgenImage& image, std::string& error);

// The BMP file: standard 14 + 40 byte headers, 256 palette entries for 8 bits,
// rows bottom-up padded to 4 bytes.
std::vector<std::uint8_t> fontgen_bmp_bytes(const FontgenImage& image, int bits);

// The glyph file: 16 header bytes, then 96 rectangles of 4 little-endian int32.
std::vector<std::uint8_t> fontgen_fan_bytes(const FontgenImage& image);

// Writes bmp_path and bmp_path + ".fan" through temporary files and renames, so a
// failure leaves neither half-written.
bool fontgen_write(const std::string& bmp_path, const FontgenImage& image, int bits,
                   std::string& error);

// Width of a line set in this font: the sum of its glyphs' widths (codes outside
// 32..127 count nothing).
int fontgen_text_width(const FontgenImage& image, const std::string& text);
