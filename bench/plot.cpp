// bench-plot RATIOS FONT OUT.png: a horizontal bar chart of time ratios (ours /
// baseline, lower is better) on a log scale from 0.01 to 10, one bar per line of
// RATIOS ("label ratio target"); green when the ratio meets its target (a black
// mark), red when it does not.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Draws the chart into a global RGB image and writes it as a PNG. main reads the bars, loads the
// font, and sets height and image before anything is drawn, because put clips against them. Ratios
// become columns through a logarithmic scale; text and rect both end in put. The grid goes down
// first, then the bars, then the target marks, so that later layers stay visible.
struct Bar {
  std::string label;
  double ratio, target;
};

constexpr int kWidth = 900;
constexpr int kRowHeight = 28;
constexpr int kLeft = 250, kRight = 870, kTop = 40;
// Powers of ten: 10^-2 to 10^1 spans three decades over 870 - 250 = 620 pixels, about 207 per
// decade.
constexpr double kMinLog = -2, kMaxLog = 1;

std::vector<std::uint8_t> image;
int height = 0;

// Pixels outside the image are dropped, so callers need not clip. alpha mixes the colour with what
// is there: 0x20 at 0.5 over white gives 255 * 0.5 + 32 * 0.5 = 143.5, stored as 143.
void put(int x, int y, std::uint32_t rgb, double alpha = 1) {
  if (x < 0 || y < 0 || x >= kWidth || y >= height) return;
  std::uint8_t* p = &image[(std::size_t(y) * kWidth + x) * 3];
  for (int c = 0; c < 3; ++c) {
    const double v = (rgb >> (16 - 8 * c)) & 0xFF;
    p[c] = static_cast<std::uint8_t>(p[c] * (1 - alpha) + v * alpha);
  }
}

// x1 and y1 are exclusive; an empty or reversed range draws nothing.
void rect(int x0, int y0, int x1, int y1, std::uint32_t rgb) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) put(x, y, rgb);
}

int column(double ratio) {
  // Clamping keeps log10 away from 0 and the result between kLeft and kRight. A ratio of 1 gives
  // 250 + int(2 / 3 * 620) = 663.
  double l = std::log10(std::clamp(ratio, 1e-2, 10.0));
  return kLeft + static_cast<int>((l - kMinLog) / (kMaxLog - kMinLog) * (kRight - kLeft));
}

FT_Face face = nullptr;

// Draws text with its baseline at y; right-aligned at x when right is set.
void text(const std::string& s, int x, int y, bool right) {
  // The first pass only adds up the advances, which right alignment needs before drawing. Advances
  // are in 1/64 pixel, so 512 >> 6 is 8 pixels. Characters that fail to load are skipped in both
  // passes.
  int pen = 0;
  for (char c : s) {
    if (FT_Load_Char(face, static_cast<unsigned char>(c), FT_LOAD_DEFAULT) == 0)
      pen += static_cast<int>(face->glyph->advance.x >> 6);
  }
  if (right) x -= pen;
  for (char c : s) {
    if (FT_Load_Char(face, static_cast<unsigned char>(c), FT_LOAD_RENDER) != 0) continue;
    // The face has a single glyph slot, so this bitmap is valid only until the next load.
    // bitmap_top counts upwards from the baseline while y grows downwards, hence the subtraction
    // below.
    const FT_Bitmap& b = face->glyph->bitmap;
    for (unsigned r = 0; r < b.rows; ++r)
      for (unsigned q = 0; q < b.width; ++q)
        put(x + face->glyph->bitmap_left + static_cast<int>(q), y - face->glyph->bitmap_top + static_cast<int>(r),
            0x202020, b.buffer[r * b.pitch + q] / 255.0);
    x += static_cast<int>(face->glyph->advance.x >> 6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-plot RATIOS FONT OUT.png\n");
    return 2;
  }
  std::vector<Bar> bars;
  std::ifstream in(argv[1]);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Bar bar;
    // A line without a label and two numbers, such as a blank one, is skipped. The label ends at
    // the first space.
    if (fields >> bar.label >> bar.ratio >> bar.target) bars.push_back(bar);
  }
  FT_Library library;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, argv[2], 0, &face) != 0) {
    std::fprintf(stderr, "bench-plot: cannot load font %s\n", argv[2]);
    return 1;
  }
  FT_Set_Pixel_Sizes(face, 0, 13);
  // Ten bars give 40 + 280 + 40 = 360 rows; the last 40 hold the axis labels.
  height = kTop + static_cast<int>(bars.size()) * kRowHeight + 40;
  image.assign(std::size_t(kWidth) * height * 3, 0xFF);

  text("time ours / baseline (log scale; green: target met, black mark: target)", kLeft, 20, false);
  const int bottom = kTop + static_cast<int>(bars.size()) * kRowHeight;
  for (double g : {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0}) {
    const int x = column(g);
    rect(x, kTop - 4, x + 1, bottom, g == 1.0 ? 0x808080 : 0xDDDDDD);
    char label[16];
    std::snprintf(label, sizeof label, "%g", g);
    text(label, x - 8, bottom + 16, false);
  }
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    const int y = kTop + static_cast<int>(i) * kRowHeight;
    text(b.label, kLeft - 8, y + 18, true);
    // The colour compares the unclamped values, and a ratio equal to its target is green.
    rect(kLeft, y + 6, column(b.ratio), y + kRowHeight - 6, b.ratio <= b.target ? 0x3C9A4C : 0xC83C3C);
    const int t = column(b.target);
    rect(t - 1, y + 2, t + 2, y + kRowHeight - 2, 0x000000);
    char value[32];
    std::snprintf(value, sizeof value, "%.3g", b.ratio);
    // Starts to the right of whichever reaches further, the bar or the target mark, so the number
    // overlaps neither.
    text(value, std::max(column(b.ratio), t + 2) + 6, y + 18, false);
  }

  std::FILE* out = std::fopen(argv[3], "wb");
  if (!out) {
    std::fprintf(stderr, "bench-plot: cannot write %s\n", argv[3]);
    return 1;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so a failure in any later png call ends with
  // status 1.
  if (setjmp(png_jmpbuf(png))) {
    std::fclose(out);
    return 1;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, kWidth, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, &image[std::size_t(y) * kWidth * 3]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(out);
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return 0;
}
