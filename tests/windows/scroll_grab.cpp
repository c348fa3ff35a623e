// Grabs the scroll off an X screen and holds the text's position to the tune's clock:
// what reaches the screen, not what the show computed. Run on the X server the show
// draws on (its 800x600 picture at the root's top-left corner, as in a Wine virtual
// desktop), during the scroll.
//   scroll-grab SHOW_DIR SECONDS TUNE_MS
// SHOW_DIR holds the show's assets in data/ (the text, the font, the background).
// Grabs the band's middle strip 25 times a second for SECONDS, finds in each grab
// where the text stands (the scroll offset in rows, matched against the text drawn
// by the show's own text code), and fits a straight line through offset and time.
// Prints the figures; status 0 when the grabs come at least 20 a second, the line's
// slope is the tune's (all lines' rows over TUNE_MS) within 2 %, the rms distance
// from it is at most 1 row, and no still stretch lasts longer than one row's time
// plus 3 frames (at 60 Hz); 1 when not; 2 when it could not measure.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "assets/archive.h"
#include "assets/font.h"
#include "assets/jpeg.h"
#include "base/rules.h"
#include "base/types.h"
#include "picture/text.h"

namespace {

constexpr int kWords = (kStripWidth + 63) / 64;
// The rows of the band compared: its middle, where the fade leaves the text bright.
constexpr int kFirstRow = 72;
constexpr int kRows = 200;
constexpr double kGrabHz = 25;

using MaskRow = std::array<std::uint64_t, kWords>;

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void set_bit(MaskRow& row, int x) { row[x / 64] |= std::uint64_t{1} << (x % 64); }

int bits(const MaskRow& row) {
  int n = 0;
  for (std::uint64_t w : row) n += std::popcount(w);
  return n;
}

int channel_of(const Pixel p, int shift) { return static_cast<int>((p >> shift) & 0xFF); }

struct Grab {
  double time;
  int offset;  // -1: not found
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: scroll-grab SHOW_DIR SECONDS TUNE_MS\n");
    return 2;
  }
  double seconds = std::atof(argv[2]);
  double tune_seconds = std::atof(argv[3]) / 1000.0;
  if (chdir(argv[1]) != 0 || seconds <= 0 || tune_seconds <= 0) {
    std::fprintf(stderr, "scroll-grab: bad arguments\n");
    return 2;
  }

  // The text as the show draws it, every line at full brightness, one row of the
  // mask per row of the whole scroll: row r of line k is strip row k * height + r.
  std::int32_t font_width = 0, font_height = 0, bg_width = 0, bg_height = 0;
  Pixel* font = load_bmp_picture(open_asset(kFontImageAsset), &font_width, &font_height);
  Pixel* background = load_jpeg_picture(open_asset(kBackgroundAsset), &bg_width, &bg_height);
  if (!font || !background || bg_width != kFrameWidth || bg_height < kBandRows ||
      !load_glyph_table(kGlyphsAsset) || !load_results_text(kTextAsset)) {
    std::fprintf(stderr, "scroll-grab: cannot read the show's assets in %s/data\n", argv[1]);
    return 2;
  }
  const int height = line_height();
  const int count = static_cast<int>(results_line_count());
  std::vector<Pixel> frame(static_cast<std::size_t>(kFrameWidth) * 600);
  text_set_font(font, glyph_table());
  std::vector<MaskRow> strip(static_cast<std::size_t>(count) * height, MaskRow{});
  for (int k = 0; k < count; ++k) {
    std::fill(frame.begin(), frame.end(), 0);
    draw_text_line(frame.data(), kFrameWidth / 2, kBandTop, results_line(static_cast<std::uint32_t>(k)), 0);
    for (int r = 0; r < height; ++r) {
      const Pixel* row = frame.data() + static_cast<std::size_t>(kBandTop + r) * kFrameWidth + kStripLeft;
      for (int x = 0; x < kStripWidth; ++x) {
        Pixel p = row[x];
        if (channel_of(p, 16) >= 96 || channel_of(p, 8) >= 96 || channel_of(p, 0) >= 96)
          set_bit(strip[static_cast<std::size_t>(k) * height + r], x);
      }
    }
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "scroll-grab: cannot open the display\n");
    return 2;
  }
  Window root = DefaultRootWindow(display);
  std::vector<Grab> grabs;
  std::vector<MaskRow> mask(kRows);
  const double start = now_seconds();
  double slot = start;
  int slow = 0;
  while (now_seconds() - start < seconds) {
    double wait = slot - now_seconds();
    if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
    slot += 1.0 / kGrabHz;
    double before = now_seconds();
    XImage* image = XGetImage(display, root, kStripLeft, kBandTop + kFirstRow, kStripWidth, kRows,
                              AllPlanes, ZPixmap);
    double after = now_seconds();
    if (!image) continue;
    // A grab the machine held up has no time to speak of.
    if (after - before > 0.015 || image->bits_per_pixel != 32) {
      ++slow;
      XDestroyImage(image);
      continue;
    }
    int lit = 0;
    for (int y = 0; y < kRows; ++y) {
      mask[y] = MaskRow{};
      const Pixel* bg = background + static_cast<std::size_t>(kFirstRow + y) * kFrameWidth + kStripLeft;
      for (int x = 0; x < kStripWidth; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        int d = 0;
        for (int shift : {16, 8, 0}) {
          d = std::max(d, std::abs(static_cast<int>((p >> shift) & 0xFF) - channel_of(bg[x], shift)));
        }
        if (d >= 48) {
          set_bit(mask[y], x);
          ++lit;
        }
      }
    }
    XDestroyImage(image);
    Grab grab{(before + after) / 2 - start, -1};
    // Too little text in view says nothing of where it stands.
    if (lit >= 300) {
      int best = -1, best_score = 1 << 30;
      const int rows = count * height;
      for (int o = 0; o + kFirstRow < rows; ++o) {
        int score = 0;
        for (int y = 0; y < kRows && score < best_score; ++y) {
          int s = o + kFirstRow + y;
          if (s < rows) {
            for (int w = 0; w < kWords; ++w) score += std::popcount(mask[y][w] ^ strip[s][w]);
          } else {
            score += bits(mask[y]);
          }
        }
        if (score < best_score) {
          best_score = score;
          best = o;
        }
      }
      // A match that explains most of the text's pixels.
      if (best >= 0 && best_score * 4 < lit) grab.offset = best;
    }
    grabs.push_back(grab);
  }
  XCloseDisplay(display);

  std::vector<Grab> found;
  for (const Grab& g : grabs)
    if (g.offset >= 0) found.push_back(g);
  double span = grabs.empty() ? 0 : grabs.back().time - grabs.front().time;
  double rate = span > 0 ? (static_cast<double>(grabs.size()) - 1) / span : 0;
  if (found.size() < 20) {
    std::printf("scroll-grab: %zu grabs, %zu placed the text (%d held up): too few to measure\n",
                grabs.size(), found.size(), slow);
    return 2;
  }
  // The least-squares line through (time, offset).
  double n = static_cast<double>(found.size()), st = 0, so = 0, stt = 0, sto = 0;
  for (const Grab& g : found) {
    st += g.time;
    so += g.offset;
    stt += g.time * g.time;
    sto += g.time * g.offset;
  }
  double slope = (n * sto - st * so) / (n * stt - st * st);
  double intercept = (so - slope * st) / n;
  double squares = 0, worst = 0;
  for (const Grab& g : found) {
    double d = g.offset - (intercept + slope * g.time);
    squares += d * d;
    worst = std::max(worst, std::fabs(d));
  }
  double rms = std::sqrt(squares / n);
  double tune_slope = static_cast<double>(count) * height / tune_seconds;
  // Still stretches: consecutive placed grabs that found the text where it was.
  double still = 0;
  for (std::size_t i = 0, j; i < found.size(); i = j) {
    for (j = i + 1; j < found.size() && found[j].offset == found[i].offset; ++j) {
    }
    still = std::max(still, found[j - 1].time - found[i].time);
  }
  double still_limit = 1.0 / tune_slope + 3.0 / 60.0;
  std::printf("scroll-grab: %zu grabs in %.2f s (%.1f a second, %d held up), %zu placed the text\n",
              grabs.size(), span, rate, slow, found.size());
  std::printf("scroll-grab: %.2f rows a second (the tune's %.2f), rms %.3f rows, worst %.2f rows, "
              "longest still %.0f ms (limit %.0f ms)\n",
              slope, tune_slope, rms, worst, still * 1000, still_limit * 1000);
  bool ok = true;
  if (rate < 20 || span < seconds * 0.9) {
    std::printf("FAIL: fewer than 20 grabs a second\n");
    ok = false;
  }
  if (std::fabs(slope - tune_slope) > 0.02 * tune_slope) {
    std::printf("FAIL: the text does not move at the tune's pace\n");
    ok = false;
  }
  if (rms > 1.0) {
    std::printf("FAIL: the text strays from a straight line by more than a row (rms)\n");
    ok = false;
  }
  if (still > still_limit) {
    std::printf("FAIL: the text stood still for longer than a row's time plus 3 frames\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
