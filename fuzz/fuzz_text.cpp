// load_results_text on a fuzzed "lmv26.txt" (a loose file), then every stored line
// drawn as the scroll draws it, with a plain glyph grid over a small font image.
#include <cstring>
#include <vector>

#include "assets/font.h"
#include "base/types.h"
#include "fuzz_common.h"
#include "picture/text.h"

namespace {

std::vector<Pixel> frame(800 * 600);
std::vector<Pixel> font(256 * 120, 0x00FFFFFFu);

// 96 glyphs 16 wide and 20 high, 16 to a row of the 256-wide image.
void write_glyph_grid() {
  std::vector<std::uint8_t> file(16, 0);
  auto put = [&file](std::int32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
  };
  for (int i = 0; i < 96; ++i) {
    put((i % 16) * 16);
    put((i / 16) * 20);
    put((i % 16) * 16 + 16);
    put((i / 16) * 20 + 20);
  }
  fuzz::write_whole("data/font.bmp.fan", file.data(), file.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_work_dir("text");
  write_glyph_grid();
  if (!load_glyph_table("font.bmp.fan")) fuzz::fail("the glyph grid does not load");
  text_set_font(font.data(), glyph_table());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::mark_fds();
  fuzz::write_whole("data/lmv26.txt", data, size);
  const int loaded = load_results_text("lmv26.txt");
  fuzz::check_no_fd_left("load_results_text");
  if (!loaded) fuzz::fail("a readable text was refused");
  const std::uint32_t count = results_line_count();
  if (count > static_cast<std::uint32_t>(kResultsMaxLines)) fuzz::fail("more than 1000 lines");
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* line = results_line(i);
    // A stored line is a string inside its 60-byte slot: at most 58 characters.
    if (strnlen(line, kResultsSlot) > 58) fuzz::fail("a line longer than 58 characters");
    draw_text_line(frame.data(), 400, 128 + static_cast<std::int32_t>(i % 18) * 20, line, 0x202020u);
  }
  if (results_line(count)[0] != '\0') fuzz::fail("a line past the count");
  return 0;
}
