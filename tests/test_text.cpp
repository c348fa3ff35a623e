// Text lines: measuring, centring, skipped characters and clipping to the frame. Each
// expected frame is built here pixel by pixel from the glyph rectangles.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/rules.h"
#include "picture/text.h"

namespace {

constexpr int kW = kFrameWidth;
constexpr int kH = kFrameHeight;
constexpr int kFontRows = 40;
constexpr int kGuardRows = 4;  // rows of canaries above and below the frame

// A font of seven glyphs with their own widths and heights, all others empty (0 x 0).
// The font image holds dim distinct values so sums never saturate by accident.
struct Font {
  std::vector<Pixel> image;
  std::vector<GlyphRect> glyphs;
  Font() : image(std::size_t{kFontWidth} * kFontRows), glyphs(96, GlyphRect{0, 0, 0, 0}) {
    for (std::size_t i = 0; i < image.size(); ++i)
      image[i] = static_cast<Pixel>(((i * 2654435761u) >> 7) & 0x3F3F3F3F);
    set('a', {0, 0, 10, 3});
    set('b', {10, 2, 21, 7});       // starts below the font's top row
    set('c', {30, 0, 42, 2});
    set('d', {50, 5, 60, 25});
    set(' ', {60, 0, 64, 1});       // code 32: the first entry
    set('\x7f', {70, 1, 76, 9});    // code 127: the last entry
    set('z', {80, 0, 80, 8});       // no width, no advance
    set('n', {90, 0, 87, 8});       // negative width: nothing drawn, pen moves back 3
    set('m', {120, 0, 105, 8});     // negative width: back 15
    set('e', {100, 0, 100 + 130, 30});  // a wide one for clipping at the edges
  }
  void set(char c, GlyphRect r) { glyphs[static_cast<unsigned char>(c) - 32] = r; }
  const GlyphRect& of(char c) const { return glyphs[static_cast<unsigned char>(c) - 32]; }
};

// The frame inside guard rows, so a write past either end shows up.
struct Frame {
  std::vector<Pixel> memory;
  explicit Frame(std::uint32_t seed) : memory(std::size_t{kW} * (kH + 2 * kGuardRows)) {
    std::mt19937 rng(seed);
    for (Pixel& p : memory) p = rng() & 0x7F7F7F7F;
  }
  Pixel* pixels() { return memory.data() + kGuardRows * kW; }
};

std::uint32_t saturated(int v) { return static_cast<std::uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The glyph placed at (x, y) as the unclipped draw would add it, kept to the frame.
void add_glyph(Frame& frame, const Font& font, const GlyphRect& g, std::int64_t x, std::int64_t y,
               std::uint32_t fade) {
  for (int row = 0; row < g.bottom - g.top; ++row) {
    for (int col = 0; col < g.right - g.left; ++col) {
      const std::int64_t fx = x + col, fy = y + row;
      if (fx < 0 || fx >= kW || fy < 0 || fy >= kH) continue;
      const Pixel glyph = font.image[(g.top + row) * kFontWidth + g.left + col];
      Pixel& out = frame.pixels()[fy * kW + fx];
      Pixel sum = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        const int faded = static_cast<int>(saturated(static_cast<int>((glyph >> shift) & 0xFF) -
                                                     static_cast<int>((fade >> shift) & 0xFF)));
        sum |= saturated(faded + static_cast<int>((out >> shift) & 0xFF)) << shift;
      }
      out = sum;
    }
  }
}

struct Placement {
  char c;
  std::int64_t x;  // wider than any 32-bit coordinate, on every platform
};

struct LineCase {
  const char* what;
  std::string text;
  std::int32_t centre_x, y;
  std::uint32_t fade;
  std::vector<Placement> expected;  // every glyph drawn at row y
};

class TextTest : public ::testing::Test {
 protected:
  Font font;
};

TEST_F(TextTest, LinesArePlacedClippedAndSkipped) {
  // clang-format off
  const LineCase cases[] = {
      {"an empty text draws nothing", "", 400, 100, 0, {}},
      {"widths 10, 11, 12 on 400", "abc", 400, 100, 0, {{'a', 384}, {'b', 394}, {'c', 405}}},
      {"widths 10 and 10 on 400", "aa", 400, 100, 0, {{'a', 390}, {'a', 400}}},
      {"the fade darkens", "abc", 400, 100, 0x00102030, {{'a', 384}, {'b', 394}, {'c', 405}}},
      {"32 and 127: first and last entries", " \x7f", 400, 50, 0, {{' ', 395}, {'\x7f', 399}}},
      {"a glyph of no width moves nothing", "aza", 400, 50, 0, {{'a', 390}, {'a', 400}}},
      {"a glyph of negative width moves the pen back", "anb", 400, 50, 0, {{'a', 391}, {'b', 398}}},
      {"a negative odd total still halves downwards", "am", 400, 50, 0, {{'a', 403}}},
      {"control characters are skipped", "\ra\tb\n", 400, 60, 0, {{'a', 390}, {'b', 400}}},
      {"codes from 128 up are skipped", "a\x80\xff" "b\xe9", 400, 60, 0, {{'a', 390}, {'b', 400}}},
      {"clipped at the left edge", "ee", 100, 10, 0x01010101, {{'e', -30}, {'e', 100}}},
      {"clipped at the right edge", "ee", 700, 10, 0, {{'e', 570}, {'e', 700}}},
      {"clipped at the top edge", "ded", 400, -12, 0, {{'d', 325}, {'e', 335}, {'d', 465}}},
      {"clipped at the bottom edge", "ded", 400, 585, 0, {{'d', 325}, {'e', 335}, {'d', 465}}},
      {"clipped at a corner", "e", 0, -7, 0, {{'e', -65}}},
      {"wholly left of the frame", "e", -200, 100, 0, {{'e', -265}}},
      {"wholly below", "ab", 400, 600, 0, {{'a', 390}, {'b', 400}}},
      {"wholly above", "ab", 400, -7, 0, {{'a', 390}, {'b', 400}}},
      {"at the far ends of the coordinates", "ab", INT32_MAX, INT32_MIN, 0,
       {{'a', INT32_MAX - std::int64_t{10}}, {'b', std::int64_t{INT32_MAX}}}},
      {"at the far ends the other way", "ab", INT32_MIN, INT32_MAX, 0,
       {{'a', INT32_MIN - std::int64_t{10}}, {'b', std::int64_t{INT32_MIN}}}},
  };
  // clang-format on
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    Frame got(1), want(1);
    for (const Placement& p : c.expected) add_glyph(want, font, font.of(p.c), p.x, c.y, c.fade);
    text_set_font(font.image.data(), font.glyphs.data());
    draw_text_line(got.pixels(), c.centre_x, c.y, c.text.c_str(), c.fade);
    ASSERT_EQ(got.memory, want.memory);
  }
}

TEST_F(TextTest, AWholeLineWiderThanTheFrameDrawsOnlyWhatIsInside) {
  const std::string text(20, 'e');  // 2600 pixels wide
  for (std::int32_t y : {-29, -1, 0, 300, 571, 599}) {
    Frame got(2), want(2);
    for (int i = 0; i < 20; ++i) add_glyph(want, font, font.of('e'), 400 - 1300 + 130 * i, y, 0);
    text_set_font(font.image.data(), font.glyphs.data());
    draw_text_line(got.pixels(), 400, y, text.c_str(), 0);
    ASSERT_EQ(got.memory, want.memory) << "row " << y;
  }
}

TEST_F(TextTest, WidthCountsOnlyCharactersWithAGlyph) {
  const struct {
    const char* text;
    std::int32_t width;
  } cases[] = {
      {"", 0}, {"abc", 33}, {"aa", 20}, {" \x7f", 10}, {"aza", 20}, {"n", -3}, {"\r\x80\xff", 0},
      {"a\rb\xe9", 21},
  };
  for (const auto& c : cases) EXPECT_EQ(text_width(c.text, font.glyphs.data()), c.width) << c.text;
}

}  // namespace
