// Text lines in the bitmap font: measured, centred, and drawn glyph by glyph with
// blend_glyph, each glyph cut to the part that lies inside the frame.
#include "picture/text.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/rules.h"
#include "picture/pixels.h"

namespace {

const Pixel* text_font = nullptr;
const GlyphRect* text_glyphs = nullptr;

// The glyph of a character, or null for a code without one.
const GlyphRect* glyph_of(char c, const GlyphRect* glyphs) {
  const unsigned char code = static_cast<unsigned char>(c);
  if (!rules_has_glyph(code)) return nullptr;
  return &glyphs[code - kFirstGlyphCode];
}

std::int64_t advance_of(const GlyphRect& glyph) {
  return static_cast<std::int64_t>(glyph.right) - glyph.left;
}

std::int64_t measure(const char* text, const GlyphRect* glyphs) {
  std::int64_t total = 0;
  for (const char* p = text; *p != '\0'; ++p)
    if (const GlyphRect* glyph = glyph_of(*p, glyphs)) total += advance_of(*glyph);
  return total;
}

// Draws the part of the glyph placed at (x, y) that lies inside the frame. Cutting
// the rectangle in the font image keeps every drawn pixel where the whole glyph puts it.
void draw_clipped(Pixel* frame, std::int64_t x, std::int64_t y, const GlyphRect& glyph,
                  std::uint32_t fade) {
  const std::int64_t width = advance_of(glyph);
  const std::int64_t height = static_cast<std::int64_t>(glyph.bottom) - glyph.top;
  if (width <= 0 || height <= 0) return;
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  const std::int64_t right = std::min<std::int64_t>(x + width, kFrameWidth);
  const std::int64_t bottom = std::min<std::int64_t>(y + height, kFrameHeight);
  if (left >= right || top >= bottom) return;
  const GlyphRect part = {
      static_cast<std::int32_t>(glyph.left + (left - x)),
      static_cast<std::int32_t>(glyph.top + (top - y)),
      static_cast<std::int32_t>(glyph.left + (right - x)),
      static_cast<std::int32_t>(glyph.top + (bottom - y)),
  };
  blend_glyph(static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), &part, frame, text_font,
              fade);
}

}  // namespace

void text_set_font(const Pixel* font_image, const GlyphRect* glyphs) {
  text_font = font_image;
  text_glyphs = glyphs;
}

void draw_text_line(Pixel* frame, std::int32_t centre_x, std::int32_t y, const char* text,
                    std::uint32_t fade) {
  if (frame == nullptr || text_font == nullptr || text_glyphs == nullptr) return;
  // Half the width rounded down (an arithmetic shift), so an odd extra pixel falls right.
  std::int64_t x = static_cast<std::int64_t>(centre_x) - (measure(text, text_glyphs) >> 1);
  for (const char* p = text; *p != '\0'; ++p) {
    const GlyphRect* glyph = glyph_of(*p, text_glyphs);
    if (glyph == nullptr) continue;
    draw_clipped(frame, x, y, *glyph, fade);
    x += advance_of(*glyph);
  }
}

std::int32_t text_width(const char* text, const GlyphRect* glyphs) {
  const std::int64_t total = measure(text, glyphs);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      total, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
