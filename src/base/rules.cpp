/*
 * Holds a show's assets to fixed limits and words the reason when one breaks them. The start-up
 * checks share one shape: null means the rule is kept, else they record a reason through
 * reason_set and hand back the text from reason_get. That text sits in one shared buffer, so the
 * next recorded reason replaces it. The closing-message check stands apart: it measures a text
 * with the glyph rectangles, compares it with the frame and its picture, and writes to the
 * caller's buffer, leaving the shared reason alone.
 */
#include "base/rules.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/reason.h"

namespace {

// What a picture asset must measure: exactly width wide, at least min_rows tall; and
// how many of its rows the show draws from (0: all).
struct PictureRule {
  const char* asset;
  std::int32_t width;
  std::int32_t min_rows;
  const char* role;
  std::int32_t rows_shown;
};

// An asset without a row here has no size rule: it passes the size check and counts as drawn from
// whole.
constexpr PictureRule kPictureRules[] = {
    {kBackgroundAsset, kFrameWidth, kBandRows, "background", kBandRows},
    {kFirstClosingAsset, kTileSize, kTileSize, "closing picture", kTileSize},
    {kSecondClosingAsset, kTileSize, kTileSize, "closing picture", kTileSize},
    {kFontImageAsset, kFontWidth, 1, "font image", 0},
};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(const char* a, const char* b) {
  // Stops at the first difference or at the end of a. If b ends first, its terminator already
  // differs, so neither string is read past its end; "kob" against "kobu" stops at the terminator
  // and compares unequal below.
  for (; *a && lower_ascii(*a) == lower_ascii(*b); ++a, ++b) {
  }
  return lower_ascii(*a) == lower_ascii(*b);
}

}  // namespace

// Any name but those two gives true, unknown ones included.
bool rules_asset_falls_back(const char* name) {
  return !same_name(name, kTuneAsset) && !same_name(name, kLibraryAsset);
}

const char* rules_check_picture(const char* asset, std::int32_t width, std::int32_t height) {
  for (const PictureRule& rule : kPictureRules) {
    if (std::strcmp(rule.asset, asset) != 0) continue;
    if (width == rule.width && height >= rule.min_rows) return nullptr;
    // With a minimum of one row, as for the font image, only the width is worth naming.
    if (rule.min_rows > 1) {
      reason_set("%dx%d, but the %s must be %d pixels wide with at least %d rows", width, height,
                 rule.role, rule.width, rule.min_rows);
    } else {
      reason_set("%dx%d, but the %s must be %d pixels wide", width, height, rule.role, rule.width);
    }
    // Points into the shared buffer: copy it before building a new reason from it, or the
    // formatting reads the text it is overwriting.
    return reason_get();
  }
  return nullptr;
}

std::int32_t rules_picture_rows_shown(const char* asset) {
  for (const PictureRule& rule : kPictureRules) {
    if (std::strcmp(rule.asset, asset) == 0) return rule.rows_shown;
  }
  return 0;
}

const char* rules_check_glyph(int code, const GlyphRect& g, std::int32_t font_width,
                              std::int32_t font_rows) {
  // Text drawing reads a glyph with pixels straight from the font image; an empty
  // one draws nothing and may lie anywhere.
  if (g.right <= g.left || g.bottom <= g.top) return nullptr;
  // Right and bottom are exclusive, so a glyph may end exactly at 256 in a 256-wide image.
  if (g.left >= 0 && g.top >= 0 && g.right <= font_width && g.bottom <= font_rows) return nullptr;
  reason_set("glyph of code %d (%d,%d)-(%d,%d) reaches outside the %dx%d font image", code, g.left,
             g.top, g.right, g.bottom, font_width, font_rows);
  return reason_get();
}

const char* rules_check_glyphs(const GlyphRect* glyphs, std::int32_t font_width,
                               std::int32_t font_rows) {
  // The array must hold all 96 entries; entry 33 is code 65, 'A'.
  for (int i = 0; i < kGlyphCount; ++i) {
    if (const char* why = rules_check_glyph(kFirstGlyphCode + i, glyphs[i], font_width, font_rows))
      return why;
  }
  return nullptr;
}

const char* rules_check_line_height(std::int32_t height) {
  // A height of zero must not pass, since the scroll divides by it.
  if (height >= kMinLineHeight && height <= kMaxLineHeight) return nullptr;
  reason_set("line height %d (the glyph of 'A'), must be %d to %d", height, kMinLineHeight,
             kMaxLineHeight);
  return reason_get();
}

namespace {

// The columns a message covers, placed as text drawing places it: centred on the
// column, half the width rounded down to its left.
void closing_columns(std::int64_t width, std::int64_t& left, std::int64_t& right) {
  left = kClosingCentre - (width >> 1);
  right = left + width;
}

bool closing_overlaps_tile(const ClosingMessage& m, std::int64_t left, std::int64_t right,
                           std::int64_t bottom) {
  // Both ranges are half-open: a message that starts at column 128 only touches a tile covering 0
  // to 127 and does not overlap it.
  return left < m.tile_left + kTileSize && right > m.tile_left && m.top < m.tile_top + kTileSize &&
         bottom > m.tile_top;
}

}  // namespace

// Writes why only when the result is false; on true the buffer keeps what it held.
bool rules_closing_message_fits(const ClosingMessage& m, const GlyphRect* glyphs, char* why,
                                std::size_t why_size) {
  std::int64_t width = 0, height = 0;
  for (const char* p = m.text; *p != '\0'; ++p) {
    const unsigned char code = static_cast<unsigned char>(*p);
    // Skipping keeps the index inside the array: a tab, code 9, would give entry -23.
    if (!rules_has_glyph(code)) continue;
    const GlyphRect& g = glyphs[code - kFirstGlyphCode];
    width += static_cast<std::int64_t>(g.right) - g.left;
    height = std::max<std::int64_t>(height, static_cast<std::int64_t>(g.bottom) - g.top);
  }
  std::int64_t left = 0, right = 0;
  closing_columns(width, left, right);
  const std::int64_t bottom = m.top + height;
  const bool cut_sides = left < 0 || right > kFrameWidth;
  const bool cut_below = bottom > kFrameHeight;
  const bool over = closing_overlaps_tile(m, left, right, bottom);
  if (!cut_sides && !cut_below && !over) return true;
  // The widest the message may be and still keep clear of its picture.
  std::int64_t clear = 0;
  // Tries widths from the frame's downwards, so the first that fits is the widest. Rounding makes
  // the two corners differ: 545 covers columns 128 to 672 and clears the left tile, while the
  // right tile, starting at 672, allows only 544.
  for (std::int64_t w = kFrameWidth; w > 0 && clear == 0; --w) {
    std::int64_t l = 0, r = 0;
    closing_columns(w, l, r);
    if (l >= 0 && r <= kFrameWidth && !closing_overlaps_tile(m, l, r, bottom)) clear = w;
  }
  // Parts that do not apply stay empty and vanish from the final sentence.
  char sides[64] = "", below[96] = "", picture[128] = "";
  if (cut_sides) std::snprintf(sides, sizeof sides, "; wider than the %d-pixel screen, cut at both edges", kFrameWidth);
  if (cut_below) {
    std::snprintf(below, sizeof below, "; reaching row %" PRId64 ", below the screen's last, its foot is cut",
                  bottom - 1);
  }
  if (over) {
    std::snprintf(picture, sizeof picture,
                  "; drawn over the closing picture %s (columns %d to %d); it keeps clear of it up to "
                  "%" PRId64 " pixels wide",
                  m.picture, m.tile_left, m.tile_left + kTileSize - 1, clear);
  }
  std::snprintf(why, why_size, "the closing message \"%s\" is %" PRId64 " pixels wide and %" PRId64 " rows high%s%s%s",
                m.text, width, height, sides, below, picture);
  return false;
}
