// The per-frame pixel work, each operation beside a baseline on the same buffers:
// memcpy/memset of the same bytes, pixman's ADD for glyphs, SDL_ConvertPixels for
// the converters. scripts/bench turns each pair into a ratio.
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "frame/frame.h"
#include "picture/convert.h"
#include "picture/display.h"
#include "picture/kernels.h"
#include "picture/pixels.h"
#include "picture/text.h"
#include "platform/virtual/virtual.h"

namespace {

// Times the pixel operations under Google Benchmark, each against a plainer way of moving the same
// pixels. The functions allocate aligned blocks, fill their sources from fixed seeds and run the
// operation in the state loop, so allocation and random numbers stay untimed. The BENCHMARK macro
// registers the named pairs; the converters and kernel sets are registered by a lambda during
// static initialisation, before the main that BENCHMARK_MAIN supplies. The text benchmarks share
// one font, built on first use, which has to be handed to text_set_font before draw_text_line
// runs.
constexpr std::size_t kFramePixels = std::size_t{kFrameWidth} * kFrameHeight;
// 344 * 800 = 275200 pixels, passed to the fade in a single call. Both sides of the fade pair size
// their picture from it, so each moves 1,100,800 bytes per iteration.
constexpr std::uint32_t kFadeCount = 275200;
constexpr int kGlyphHeight = 20;  // the demo font's line height at its size
// Six rows of 20 make a font image 120 pixels high, and the glyph packing in Font has to fit
// inside it.
constexpr int kFontRows = 6 * kGlyphHeight;
constexpr int kLineGlyphs = 40;
constexpr int kScrollLines = 18;

// 64-byte aligned blocks, as a general-purpose allocator hands out large ones.
struct Block {
  // The size is rounded up to a multiple of the alignment, as aligned_alloc asks: 100 bytes become
  // (100 + 63) / 64 * 64 = 128. The contents start out indeterminate.
  explicit Block(std::size_t bytes) : data(std::aligned_alloc(64, (bytes + 63) / 64 * 64)) {}
  ~Block() { std::free(data); }
  // The destructor frees the memory, so a copy would free the same pointer twice. Deleting the
  // copies also rules out moves: a Block stays where it was constructed.
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  Pixel* pixels() const { return static_cast<Pixel*>(data); }
  std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(data); }
  void* data;
};

// A fixed seed gives the same pixels on every run, which keeps timings comparable. The mask clears
// the top byte, leaving 0x00RRGGBB: 0xAB123456 becomes 0x00123456.
void fill_random(Pixel* p, std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < count; ++i) p[i] = rng() & 0x00FFFFFFu;
}

// A font image like an anti-aliased one: mostly black, glyph pixels in colour.
struct Font {
  Block image{std::size_t{kFontWidth} * kFontRows * 4};
  GlyphRect glyphs[96];
  Font() {
    std::mt19937 rng(7);
    for (int i = 0; i < kFontWidth * kFontRows; ++i) {
      // About four pixels in ten get a colour; the others are 0 and add nothing when blended. A
      // coloured pixel takes a second number from the generator, so changing the test changes all
      // the pixels after it.
      image.pixels()[i] = (rng() % 10 < 4) ? (rng() & 0x00FFFFFFu) : 0u;
    }
    int x = 0, y = 0;
    for (int c = 0; c < 96; ++c) {
      // 7 and 8 share no factor, so the widths run 6, 13, 12, 11, 10, 9, 8, 7 and then repeat.
      // Eight glyphs take 76 pixels and all 96 take 912.
      int width = 6 + (c * 7) % 8;  // 6..13 pixels, as proportional text runs
      // A glyph that would cross the right edge starts a new row, so no rectangle is split. y must
      // stay below 120, which holds as long as kFontWidth lets the 96 glyphs fit in six rows.
      if (x + width > kFontWidth) {
        x = 0;
        y += kGlyphHeight;
      }
      // Right and bottom are exclusive, so right - left is the width. Entry c stands for character
      // c + 32: the space is entry 0 and '1' (49) is entry 17, 13 pixels wide.
      glyphs[c] = GlyphRect{x, y, x + width, y + kGlyphHeight};
      x += width;
    }
  }
};

// The static is built on the first call, which the benchmarks make before their timed loop. It
// lives until exit, so the pointers given to text_set_font and pixman stay valid across
// benchmarks.
Font& font() {
  static Font f;
  return f;
}

// A results line of exactly 40 characters.
const char* kLine = "12. Nightfall Crew - Tenebrae Rising  88";
// The literal is repeated because sizeof(kLine) would give the size of a pointer. The extra 1 is
// the terminating zero: 40 + 1 = 41.
static_assert(sizeof("12. Nightfall Crew - Tenebrae Rising  88") == kLineGlyphs + 1);

// Call it after the state loop, once iterations() holds the final count; the library divides the
// total by the elapsed time.
void bytes_processed(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// --- fade_copy: the fade-in's 344 rows of 800 pixels -------------------------

void BM_fade_copy(benchmark::State& state) {
  Block frame(kFramePixels * 4), picture(kFadeCount * 4);
  // Writing the whole frame here also touches its pages, so their first-use faults do not land in
  // the timed loop.
  std::memset(frame.data, 0, kFramePixels * 4);
  fill_random(picture.pixels(), kFadeCount, 1);
  std::uint32_t level = 0;
  for (auto _ : state) {
    // The multiplication copies one level into all three channels: 0x20 becomes 0x202020. The
    // level rises by one per iteration and returns to 0 after 255, so a long run covers all 256
    // levels instead of timing a single one.
    fade_copy(frame.pixels() + kBandTop * kFrameWidth, picture.pixels(), kFadeCount,
              (level++ & 0xFF) * 0x010101u);
    // The compiler must assume that memory is read here, so it cannot drop the stores as unused or
    // merge them across iterations.
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kFadeCount * 4);
}
BENCHMARK(BM_fade_copy)->Name("fade_copy/ours");

void BM_fade_copy_memcpy(benchmark::State& state) {
  Block frame(kFramePixels * 4), picture(kFadeCount * 4);
  std::memset(frame.data, 0, kFramePixels * 4);
  fill_random(picture.pixels(), kFadeCount, 1);
  for (auto _ : state) {
    std::memcpy(frame.pixels() + kBandTop * kFrameWidth, picture.pixels(), kFadeCount * 4);
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kFadeCount * 4);
}
BENCHMARK(BM_fade_copy_memcpy)->Name("fade_copy/memcpy");

// --- restore_strip, copy_tile, clear_band -------------------------------------

constexpr std::size_t kStripBytes = std::size_t{kBandRows} * kStripWidth * 4;

void BM_restore_strip(benchmark::State& state) {
  // The picture is as wide as the frame, not the strip, because source and destination are both
  // walked with the frame's row stride.
  Block frame(kFramePixels * 4), picture(std::size_t{kFrameWidth} * kBandRows * 4);
  std::memset(frame.data, 0, kFramePixels * 4);
  fill_random(picture.pixels(), std::size_t{kFrameWidth} * kBandRows, 2);
  for (auto _ : state) {
    restore_strip(frame.pixels() + kBandTop * kFrameWidth, picture.pixels());
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kStripBytes);
}
BENCHMARK(BM_restore_strip)->Name("restore_strip/ours");

void BM_restore_strip_memcpy(benchmark::State& state) {
  Block frame(kFramePixels * 4), picture(std::size_t{kFrameWidth} * kBandRows * 4);
  std::memset(frame.data, 0, kFramePixels * 4);
  fill_random(picture.pixels(), std::size_t{kFrameWidth} * kBandRows, 2);
  for (auto _ : state) {
    // One contiguous run of the strip's byte count, ignoring its left column and the gaps between
    // rows. It gives the bare copying speed; the per-row variant below adds the gaps.
    std::memcpy(frame.pixels() + kBandTop * kFrameWidth, picture.pixels(), kStripBytes);
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kStripBytes);
}
BENCHMARK(BM_restore_strip_memcpy)->Name("restore_strip/memcpy");

// The same strided rows, one memcpy each: what the geometry itself costs.
void BM_restore_strip_row_memcpy(benchmark::State& state) {
  Block frame(kFramePixels * 4), picture(std::size_t{kFrameWidth} * kBandRows * 4);
  std::memset(frame.data, 0, kFramePixels * 4);
  fill_random(picture.pixels(), std::size_t{kFrameWidth} * kBandRows, 2);
  for (auto _ : state) {
    // Both pointers start at the strip's left column and advance by a full frame row, not by the
    // strip's width, so they skip the pixels on either side.
    Pixel* d = frame.pixels() + kBandTop * kFrameWidth + kStripLeft;
    const Pixel* s = picture.pixels() + kStripLeft;
    for (int row = 0; row < kBandRows; ++row) {
      std::memcpy(d, s, kStripWidth * 4);
      d += kFrameWidth;
      s += kFrameWidth;
    }
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kStripBytes);
}
BENCHMARK(BM_restore_strip_row_memcpy)->Name("restore_strip_rows/memcpy");

constexpr std::size_t kTileBytes = std::size_t{kTileSize} * kTileSize * 4;

void BM_copy_tile(benchmark::State& state) {
  Block frame(kFramePixels * 4), tile(kTileBytes);
  std::memset(frame.data, 0, kFramePixels * 4);
  fill_random(tile.pixels(), kTileBytes / 4, 3);
  for (auto _ : state) {
    // The tile's top left corner goes to row 472, column 672, and kTileSize more rows and columns
    // must fit in the frame from there. The tile itself is packed, with no gap between its rows.
    copy_tile(frame.pixels() + 472 * kFrameWidth + 672, tile.pixels());
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kTileBytes);
}
BENCHMARK(BM_copy_tile)->Name("copy_tile/ours");

void BM_copy_tile_memcpy(benchmark::State& state) {
  Block frame(kFramePixels * 4), tile(kTileBytes);
  std::memset(frame.data, 0, kFramePixels * 4);
  fill_random(tile.pixels(), kTileBytes / 4, 3);
  for (auto _ : state) {
    std::memcpy(frame.pixels() + 472 * kFrameWidth + 672, tile.pixels(), kTileBytes);
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kTileBytes);
}
BENCHMARK(BM_copy_tile_memcpy)->Name("copy_tile/memcpy");

// 20 rows * 544 pixels * 4 bytes = 43,520. The memset clears this many bytes and both sides report
// it, so the pair compares equal work only while clear_band covers 544 pixels per row.
constexpr std::size_t kBandBytes = std::size_t{kGlyphHeight} * 544 * 4;

void BM_clear_band(benchmark::State& state) {
  Block frame(kFramePixels * 4);
  // Only the first iteration overwrites these random pixels; later ones write zeros over zeros, in
  // the memset baseline too.
  fill_random(frame.pixels(), kFramePixels, 4);
  for (auto _ : state) {
    clear_band(frame.pixels() + 472 * kFrameWidth, kGlyphHeight);
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kBandBytes);
}
BENCHMARK(BM_clear_band)->Name("clear_band/ours");

void BM_clear_band_memset(benchmark::State& state) {
  Block frame(kFramePixels * 4);
  fill_random(frame.pixels(), kFramePixels, 4);
  for (auto _ : state) {
    std::memset(frame.pixels() + 472 * kFrameWidth, 0, kBandBytes);
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kBandBytes);
}
BENCHMARK(BM_clear_band_memset)->Name("clear_band/memset");

// --- a results line of 40 glyphs ------------------------------------------------

constexpr int kLineRow = 300;

void BM_text_line(benchmark::State& state) {
  Block frame(kFramePixels * 4);
  std::memset(frame.data, 0, kFramePixels * 4);
  // draw_text_line takes no font argument, so the font has to be set before the first call.
  text_set_font(font().image.pixels(), font().glyphs);
  for (auto _ : state) {
    // The frame is not cleared between iterations, so each line is added onto the one before. The
    // pixman and kernel set versions do the same.
    draw_text_line(frame.pixels(), 400, kLineRow, kLine, 0x00202020u);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_text_line)->Name("text_line/ours");

// The same rectangles at the same places, added by pixman on a8r8g8b8 images
// (its fast path; x8r8g8b8 would miss it).
void BM_text_line_pixman(benchmark::State& state) {
  Block frame(kFramePixels * 4);
  std::memset(frame.data, 0, kFramePixels * 4);
  // The image wraps the block's pixels without copying them, and its stride is in bytes. Both
  // images are released at the end of the function, before the frame's destructor frees the memory
  // beneath.
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kFrameWidth, kFrameHeight,
                                                 frame.pixels(), kFrameWidth * 4);
  pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, kFontWidth, kFontRows,
                                                 font().image.pixels(), kFontWidth * 4);
  const GlyphRect* glyphs = font().glyphs;
  // The glyph widths of kLine add up to 366 pixels, so centring on column 400 starts the line at
  // 400 - 183 = 217.
  const int left = 400 - (text_width(kLine, glyphs) >> 1);
  for (auto _ : state) {
    int x = left;
    for (const char* c = kLine; *c; ++c) {
      const GlyphRect& g = glyphs[*c - 32];
      // The glyph's corner is the source origin. The two zeros are the mask's origin, which has no
      // effect because the mask is null. ADD saturates each channel instead of wrapping.
      pixman_image_composite32(PIXMAN_OP_ADD, src, nullptr, dst, g.left, g.top, 0, 0, x, kLineRow,
                               g.right - g.left, g.bottom - g.top);
      x += g.right - g.left;
    }
    benchmark::ClobberMemory();
  }
  pixman_image_unref(src);
  pixman_image_unref(dst);
}
BENCHMARK(BM_text_line_pixman)->Name("text_line/pixman_add");

// --- the converters over a whole frame -----------------------------------------

struct Conversion {
  const char* name;
  PixelConverter ours;
  // Must describe the same byte layout that the converter writes, or BM_convert_ours finds a
  // difference and skips the benchmark.
  std::uint32_t sdl_format;
  int bytes_per_pixel;
};

const Conversion kConversions[] = {
    {"convert_32", convert_row_32, SDL_PIXELFORMAT_XRGB8888, 4},
    // A 24-bit screen with red mask 0xFF0000 holds blue, green, red in memory.
    {"convert_24", convert_row_24, SDL_PIXELFORMAT_BGR24, 3},
    {"convert_565", convert_row_565, SDL_PIXELFORMAT_RGB565, 2},
    {"convert_555", convert_row_555, SDL_PIXELFORMAT_RGB555, 2},
};

struct ConvertBuffers {
  explicit ConvertBuffers(const Conversion& c)
      : pitch(kFrameWidth * c.bytes_per_pixel), source(kFramePixels * 4),
        target(std::size_t{kFrameHeight} * pitch), check(std::size_t{kFrameHeight} * pitch) {
    fill_random(source.pixels(), kFramePixels, 5);
  }
  // Declared before the blocks because members are initialised in declaration order and the sizes
  // of target and check use it. With rows of 800 pixels, a 24-bit target has a pitch of 2400.
  int pitch;
  Block source, target, check;
};

// Through the converter as display_present calls it: the target's rows lie back to
// back (its pitch is a row's bytes), so the whole frame goes in one call.
void convert_frame(const Conversion& c, const Pixel* source, std::uint8_t* target, int pitch) {
  // ConvertBuffers sets exactly this pitch, so the benchmarks take the single call. A larger pitch
  // would leave padding after each row, and the loop below would then step over it.
  if (pitch == kFrameWidth * c.bytes_per_pixel) {
    c.ours(source, target, static_cast<std::uint32_t>(kFramePixels));
    return;
  }
  for (int row = 0; row < kFrameHeight; ++row) {
    c.ours(source + row * kFrameWidth, target + row * pitch, kFrameWidth);
  }
}

int sdl_convert(const Conversion& c, const ConvertBuffers& b, void* target) {
  return SDL_ConvertPixels(kFrameWidth, kFrameHeight, SDL_PIXELFORMAT_XRGB8888, b.source.data,
                           kFrameWidth * 4, c.sdl_format, target, b.pitch);
}

void BM_convert_ours(benchmark::State& state, const Conversion& c) {
  ConvertBuffers b(c);
  // The baseline must do the same work: hold the two outputs to each other once.
  convert_frame(c, b.source.pixels(), b.target.bytes(), b.pitch);
  // SDL returns 0 on success, and the bytes are compared only then. The rows are packed, so there
  // are no unwritten padding bytes to upset the comparison.
  if (sdl_convert(c, b, b.check.data) != 0 ||
      std::memcmp(b.target.data, b.check.data, std::size_t{kFrameHeight} * b.pitch) != 0) {
    state.SkipWithError("output differs from SDL_ConvertPixels");
    return;
  }
  for (auto _ : state) {
    convert_frame(c, b.source.pixels(), b.target.bytes(), b.pitch);
    benchmark::ClobberMemory();
  }
  // Counts the 4-byte source pixels whatever the target depth, as the SDL and memcpy versions do,
  // so the rates of all three refer to the same frame.
  bytes_processed(state, kFramePixels * 4);
}

void BM_convert_sdl(benchmark::State& state, const Conversion& c) {
  ConvertBuffers b(c);
  for (auto _ : state) {
    sdl_convert(c, b, b.target.data);
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kFramePixels * 4);
}

void BM_convert_memcpy(benchmark::State& state, const Conversion& c) {
  ConvertBuffers b(c);
  // The copy is as long as the converted output, not the source: at 16 bits per pixel it moves
  // half of the source block.
  const std::size_t bytes = std::size_t{kFrameHeight} * b.pitch;
  for (auto _ : state) {
    std::memcpy(b.target.data, b.source.data, bytes);
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kFramePixels * 4);
}

// --- a whole scroll frame --------------------------------------------------------

// The scroll's work per frame: restore the strip, 18 lines, the two clear bands and
// a present to a 32-bit memory surface (the virtual display device).
void BM_scroll_frame(benchmark::State& state) {
  virtual_reset();
  main_window = reinterpret_cast<HWND>(std::uintptr_t{0x5150});  // the display only hands it on
  if (!display_open("bench", kFrameWidth, kFrameHeight)) {
    state.SkipWithError("display_open failed");
    return;
  }
  Block frame(kFramePixels * 4), picture(std::size_t{kFrameWidth} * kBandRows * 4);
  std::memset(frame.data, 0, kFramePixels * 4);
  fill_random(picture.pixels(), std::size_t{kFrameWidth} * kBandRows, 6);
  text_set_font(font().image.pixels(), font().glyphs);
  int offset = 0;
  for (auto _ : state) {
    // Restoring the picture first wipes the previous frame's text from the strip, so the additive
    // text does not pile up there.
    restore_strip(frame.pixels() + kBandTop * kFrameWidth, picture.pixels());
    // Runs from kBandTop - 19 at offset 0 to kBandTop at offset 19, so the top line enters the
    // band one row per frame.
    const int first = kBandTop - kGlyphHeight + 1 + offset;
    for (int line = 0; line < kScrollLines; ++line) {
      const int y = first + line * kGlyphHeight;
      // Each line has its own grey level, from 0 for the first to 17 * 13 = 221 for the last,
      // copied into the three channels.
      draw_text_line(frame.pixels(), 400, y, kLine, static_cast<std::uint32_t>((line * 13) & 0xFF) * 0x010101u);
    }
    // Must follow the text: lines that are partly outside the band spill above and below it, by
    // less than one glyph height at the top, and these two bands cover the spill before the frame
    // is presented.
    clear_band(frame.pixels() + (kBandTop - kGlyphHeight) * kFrameWidth, kGlyphHeight);
    clear_band(frame.pixels() + (kBandTop + kBandRows) * kFrameWidth, kGlyphHeight);
    display_present(frame.pixels());
    // After 20 frames the lines have moved by one line height, and the cycle starts again.
    offset = (offset + 1) % kGlyphHeight;
  }
  display_close();
  bytes_processed(state, kFramePixels * 4);
}
BENCHMARK(BM_scroll_frame)->Name("scroll_frame/ours");

void BM_scroll_frame_memcpy(benchmark::State& state) {
  Block frame(kFramePixels * 4), target(kFramePixels * 4);
  fill_random(frame.pixels(), kFramePixels, 6);
  for (auto _ : state) {
    std::memcpy(target.data, frame.data, kFramePixels * 4);
    benchmark::ClobberMemory();
  }
  bytes_processed(state, kFramePixels * 4);
}
BENCHMARK(BM_scroll_frame_memcpy)->Name("scroll_frame/memcpy");

// Every kernel set this processor runs, scalar reference first, on the same work:
// which set the public operations pick, and what each step of SIMD buys.
void BM_set_fade(benchmark::State& state, const PixelKernels* k) {
  Block frame(kFramePixels * 4), picture(kFadeCount * 4);
  fill_random(picture.pixels(), kFadeCount, 1);
  for (auto _ : state) {
    k->fade_copy(frame.pixels() + kBandTop * kFrameWidth, picture.pixels(), kFadeCount, 0x00202020u);
    benchmark::ClobberMemory();
  }
}

void BM_set_blend(benchmark::State& state, const PixelKernels* k) {
  Block frame(kFramePixels * 4);
  std::memset(frame.data, 0, kFramePixels * 4);
  const GlyphRect* glyphs = font().glyphs;
  for (auto _ : state) {
    int x = 200;
    for (const char* c = kLine; *c; ++c) {
      const GlyphRect& g = glyphs[*c - 32];
      // The kernel gets bare pointers to the first destination and font pixels, so this path does
      // not depend on text_set_font. x runs from 200 to 566 over the 40 glyphs.
      k->blend_rect(frame.pixels() + kLineRow * kFrameWidth + x,
                    font().image.pixels() + g.top * kFontWidth + g.left, g.right - g.left,
                    g.bottom - g.top, 0x00202020u);
      x += g.right - g.left;
    }
    benchmark::ClobberMemory();
  }
}

void BM_set_restore(benchmark::State& state, const PixelKernels* k) {
  Block frame(kFramePixels * 4), picture(std::size_t{kFrameWidth} * kBandRows * 4);
  fill_random(picture.pixels(), std::size_t{kFrameWidth} * kBandRows, 2);
  for (auto _ : state) {
    k->restore_strip(frame.pixels() + kBandTop * kFrameWidth, picture.pixels());
    benchmark::ClobberMemory();
  }
}

void BM_set_tile(benchmark::State& state, const PixelKernels* k) {
  Block frame(kFramePixels * 4), tile(kTileBytes);
  std::memset(frame.data, 0, kFramePixels * 4);
  fill_random(tile.pixels(), kTileBytes / 4, 3);
  for (auto _ : state) {
    k->copy_tile(frame.pixels() + 472 * kFrameWidth + 672, tile.pixels());
    benchmark::ClobberMemory();
  }
}

void BM_set_convert(benchmark::State& state, PixelConverter convert, int bytes_per_pixel) {
  // Four bytes per pixel is more than the 2 or 3 that the registered converters write, so one size
  // serves them all.
  Block source(kFramePixels * 4), target(kFramePixels * 4);
  fill_random(source.pixels(), kFramePixels, 5);
  for (auto _ : state) {
    for (int row = 0; row < kFrameHeight; ++row) {
      // One call per row, unlike convert_frame's single call, so the cost of entering the kernel
      // 'kFrameHeight' times is part of this figure.
      convert(source.pixels() + row * kFrameWidth, target.bytes() + row * kFrameWidth * bytes_per_pixel,
              kFrameWidth);
    }
    benchmark::ClobberMemory();
  }
}

// The initialiser runs the lambda before main, so these benchmarks are known when the library
// starts selecting. The bool only gives the lambda a place to run.
const bool registered = [] {
  int count = 0;
  const PixelKernels* pixel_sets = pixels_kernel_sets(&count);
  for (int i = 0; i < count; ++i) {
    // The benchmarks keep this pointer and use it after the lambda has returned, so the array of
    // sets must live as long as the program.
    const PixelKernels* k = &pixel_sets[i];
    const std::string set = k->name;
    benchmark::RegisterBenchmark(("sets/fade_copy/" + set).c_str(), BM_set_fade, k);
    benchmark::RegisterBenchmark(("sets/blend_40_glyphs/" + set).c_str(), BM_set_blend, k);
    benchmark::RegisterBenchmark(("sets/restore_strip/" + set).c_str(), BM_set_restore, k);
    benchmark::RegisterBenchmark(("sets/copy_tile/" + set).c_str(), BM_set_tile, k);
  }
  // Overwrites count, so the loop over the pixel sets has to be finished by now.
  const ConvertKernels* convert_sets = convert_kernel_sets(&count);
  for (int i = 0; i < count; ++i) {
    const ConvertKernels& k = convert_sets[i];
    const std::string set = k.name;
    // The function pointer travels with its target pixel size; the two must match, since the size
    // sets the distance between output rows.
    benchmark::RegisterBenchmark(("sets/convert_24/" + set).c_str(), BM_set_convert, k.row_24, 3);
    benchmark::RegisterBenchmark(("sets/convert_565/" + set).c_str(), BM_set_convert, k.row_565, 2);
    benchmark::RegisterBenchmark(("sets/convert_555/" + set).c_str(), BM_set_convert, k.row_555, 2);
  }
  for (const Conversion& c : kConversions) {
    const std::string name = c.name;
    benchmark::RegisterBenchmark((name + "/ours").c_str(), BM_convert_ours, c);
    benchmark::RegisterBenchmark((name + "/sdl").c_str(), BM_convert_sdl, c);
    benchmark::RegisterBenchmark((name + "/memcpy").c_str(), BM_convert_memcpy, c);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
