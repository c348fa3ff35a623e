// load_glyph_table on a fuzzed "font.bmp.fan", then the start-up's glyph checks and,
// when they pass, every glyph drawn from a font image of the given height, so a
// rectangle the checks let through but that reaches outside the image is caught by
// ASan. Input: two bytes of font image rows (1..512), then the glyph file.
//
// The start-up's checks (a glyph with pixels lies inside the 256-wide image; the
// line height of 'A' is 1..128) live inside the show's start-up, which opens the
// display and the music first; they are repeated here as the start-up states them.
#include <cstring>
#include <vector>

#include "assets/font.h"
#include "base/types.h"
#include "fuzz_common.h"
#include "picture/text.h"

namespace {


bool glyphs_acceptable(std::int32_t font_rows) {
  const GlyphRect* glyphs = glyph_table();
  for (int i = 0; i < kGlyphCount; ++i) {
    const GlyphRect& g = glyphs[i];
    if (g.right <= g.left || g.bottom <= g.top) continue;
    if (g.left < 0 || g.top < 0 || g.right > kFontWidth || g.bottom > font_rows) return false;
  }
  return line_height() >= 1 && line_height() <= 128;
}

std::vector<Pixel> frame(kFrameWidth * kFrameHeight);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_work_dir("glyphs");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::mark_fds();
  if (size < 2) return 0;
  const std::int32_t rows = 1 + ((data[0] | (data[1] << 8)) % 512);
  fuzz::write_whole("data/font.bmp.fan", data + 2, size - 2);
  const int loaded = load_glyph_table("font.bmp.fan");
  fuzz::check_no_fd_left("load_glyph_table");
  if (!loaded || !glyphs_acceptable(rows)) return 0;

  // The font image exactly as large as the checks were told, so ASan sees one row past it.
  std::vector<Pixel> font(static_cast<std::size_t>(kFontWidth) * rows, 0x00808080u);
  text_set_font(font.data(), glyph_table());
  char line[97];
  for (int i = 0; i < 96; ++i) line[i] = static_cast<char>(32 + i);
  line[96] = '\0';
  // Lines at the places the scroll draws them and beyond the frame's edges.
  const std::int32_t height = line_height();
  for (std::int32_t y : {-height, 0, 128 - height / 2, 300, 471, 600 - height, 599, 600}) {
    for (std::int32_t x : {400, 0, 799, -4000, 4000}) draw_text_line(frame.data(), x, y, line, 0x101010u);
  }
  // Each glyph alone too, so a wide line's clipping does not hide one.
  for (int i = 0; i < 96; ++i) {
    const char one[2] = {static_cast<char>(32 + i), '\0'};
    draw_text_line(frame.data(), 400, 300, one, 0);
    draw_text_line(frame.data(), 400, 128, one, 0);
  }
  text_set_font(nullptr, nullptr);
  return 0;
}
