#include "base/rules.h"

#include <cstring>

#include "base/reason.h"

namespace {

// What a picture asset must measure: exactly width wide, at least min_rows tall.
struct PictureRule {
  const char* asset;
  std::int32_t width;
  std::int32_t min_rows;
  const char* role;
};

constexpr PictureRule kPictureRules[] = {
    {kBackgroundAsset, kFrameWidth, kBandRows, "background"},
    {kFirstClosingAsset, kTileSize, kTileSize, "closing picture"},
    {kSecondClosingAsset, kTileSize, kTileSize, "closing picture"},
    {kFontImageAsset, kFontWidth, 1, "font image"},
};

}  // namespace

const char* rules_check_picture(const char* asset, std::int32_t width, std::int32_t height) {
  for (const PictureRule& rule : kPictureRules) {
    if (std::strcmp(rule.asset, asset) != 0) continue;
    if (width == rule.width && height >= rule.min_rows) return nullptr;
    if (rule.min_rows > 1) {
      reason_set("%dx%d, but the %s must be %d pixels wide with at least %d rows", width, height,
                 rule.role, rule.width, rule.min_rows);
    } else {
      reason_set("%dx%d, but the %s must be %d pixels wide", width, height, rule.role, rule.width);
    }
    return reason_get();
  }
  return nullptr;
}

const char* rules_check_glyph(int code, const GlyphRect& g, std::int32_t font_width,
                              std::int32_t font_rows) {
  // Text drawing reads a glyph with pixels straight from the font image; an empty
  // one draws nothing and may lie anywhere.
  if (g.right <= g.left || g.bottom <= g.top) return nullptr;
  if (g.left >= 0 && g.top >= 0 && g.right <= font_width && g.bottom <= font_rows) return nullptr;
  reason_set("glyph of code %d (%d,%d)-(%d,%d) reaches outside the %dx%d font image", code, g.left,
             g.top, g.right, g.bottom, font_width, font_rows);
  return reason_get();
}

const char* rules_check_glyphs(const GlyphRect* glyphs, std::int32_t font_width,
                               std::int32_t font_rows) {
  for (int i = 0; i < kGlyphCount; ++i) {
    if (const char* why = rules_check_glyph(kFirstGlyphCode + i, glyphs[i], font_width, font_rows))
      return why;
  }
  return nullptr;
}

const char* rules_check_line_height(std::int32_t height) {
  if (height >= kMinLineHeight && height <= kMaxLineHeight) return nullptr;
  reason_set("line height %d (the glyph of 'A'), must be %d to %d", height, kMinLineHeight,
             kMaxLineHeight);
  return reason_get();
}
