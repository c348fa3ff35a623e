// The frame operations: byte arithmetic and geometry, for the public operations and
// for every kernel set the processor runs, and every SIMD set against the reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "picture/kernels.h"
#include "picture/pixels.h"

namespace {

// Checks the frame operations in two ways. Fixed cases of byte values and written rectangles run
// through Ops, which gives the public functions and each kernel set the same call signatures.
// Random cases then run a kernel set, or the public fade_copy, beside the scalar kernels on equal
// copies of a buffer and compare the whole buffers, so a stray write fails as surely as a wrong
// value. The generators have fixed seeds, so a failure repeats, but adding or removing a draw
// changes the data of the later cases.
constexpr int kW = kFrameWidth;
constexpr int kH = kFrameHeight;
// Widening kW first makes the product a std::size_t rather than an int.
constexpr std::size_t kFramePixels = std::size_t{kW} * kH;

// Returns copies of the kernel tables, so callers may keep them without holding on to the array.
std::vector<PixelKernels> all_sets() {
  int count = 0;
  const PixelKernels* sets = pixels_kernel_sets(&count);
  return {sets, sets + count};
}

std::vector<Pixel> random_pixels(std::size_t n, std::mt19937& rng) {
  std::vector<Pixel> out(n);
  // Each draw is 32 bits wide, so the top byte is random too and the comparisons cover it.
  for (Pixel& p : out) p = rng();
  return out;
}

// A fade from a mix of plain extremes and random bytes.
std::uint32_t random_fade(std::mt19937& rng) {
  static const std::uint32_t kSpecial[] = {0, 0x00FFFFFF, 0xFFFFFFFF, 0x00FF0000, 0x80808080};
  // Values 0 to 4 pick a special fade, five times in eight; 5 to 7 draw a second number for a
  // random one.
  const std::uint32_t pick = rng() % 8;
  return pick < 5 ? kSpecial[pick] : static_cast<std::uint32_t>(rng());
}

// The public operations and the kernels of each set, behind one face, so that the
// fixed cases below hold for all of them.
struct Ops {
  std::string name;
  std::function<void(Pixel*, const Pixel*, std::uint32_t, std::uint32_t)> fade_copy;
  std::function<void(std::int32_t, std::int32_t, const GlyphRect*, Pixel*, const Pixel*,
                     std::uint32_t)>
      blend_glyph;
  std::function<void(Pixel*, const Pixel*)> restore_strip;
  std::function<void(Pixel*, const Pixel*)> copy_tile;
  std::function<void(Pixel*, std::uint32_t)> clear_band;
};

std::vector<Ops> all_ops() {
  std::vector<Ops> out;
  // The public functions go in without a wrapper, so they have to handle odd counts, empty glyphs
  // and zero rows themselves.
  out.push_back({"public", fade_copy, blend_glyph, restore_strip, copy_tile, clear_band});
  // The lambdas capture k by value because the vector being looped over is gone before they are
  // called.
  for (const PixelKernels& k : all_sets()) {
    out.push_back({
        k.name,
        // The kernels take whole pairs only; the caller drops an odd last pixel.
        [k](Pixel* d, const Pixel* s, std::uint32_t n, std::uint32_t f) {
          // Clearing the low bit turns 5 into 4; a count of 0 or 1 never reaches the kernel.
          if (n >= 2) k.fade_copy(d, s, n & ~1u, f);
        },
        [k](std::int32_t x, std::int32_t y, const GlyphRect* g, Pixel* frame, const Pixel* font,
            std::uint32_t f) {
          // Right and bottom are exclusive, so equal edges give size 0 and swapped edges a
          // negative size. Both are stopped here, before the kernel is called.
          const std::int32_t w = g->right - g->left, h = g->bottom - g->top;
          if (w > 0 && h > 0)
            k.blend_rect(frame + y * kW + x, font + g->top * kFontWidth + g->left, w, h, f);
        },
        k.restore_strip,
        k.copy_tile,
        [k](Pixel* d, std::uint32_t rows) {
          if (rows >= 1) k.clear_band(d, rows);
        },
    });
  }
  return out;
}

// Byte arithmetic, from the cases the show's pictures and text depend on.
struct ValueCase {
  const char* what;
  bool blend;  // false: fade_copy of source; true: blend_glyph of source onto frame
  Pixel source;
  std::uint32_t fade;
  // Read by the blend cases only; a fade_copy case fills its destination with a marker instead.
  Pixel frame;
  Pixel expected;
};

// Each byte goes through max(source - fade, 0), and a blend then adds the frame's byte, capped at
// 0xFF. In "fade then add per byte", C0 - 40 + 10 = 90, 80 - 40 + 10 = 50 and 40 - 40 + 10 = 10.
// The borrow and carry rows catch arithmetic on whole words: 0x01000100 - 0x00010001 would give
// 0x00FF00FF as a plain 32-bit subtraction.
const ValueCase kValueCases[] = {
    {"fade 0 copies exactly", false, 0xA1B2C3D4, 0, 0, 0xA1B2C3D4},
    {"fade 0x00FFFFFF blacks every colour byte", false, 0x7F123456, 0x00FFFFFF, 0, 0x7F000000},
    {"each byte saturates on its own", false, 0x00FF0805, 0x00101010, 0, 0x00EF0000},
    {"the top byte is subtracted too", false, 0x30FFFFFF, 0x20000000, 0, 0x10FFFFFF},
    {"no borrow crosses bytes", false, 0x01000100, 0x00010001, 0, 0x01000100},
    {"glyph add saturates at white", true, 0x00202020, 0, 0x00F0F0F0, 0x00FFFFFF},
    {"a red fade removes red", true, 0x00808080, 0x00FF0000, 0, 0x00008080},
    {"fade then add per byte", true, 0x00C08040, 0x00404040, 0x00101010, 0x00905010},
    {"the top byte is added too", true, 0x10000000, 0, 0xF8000000, 0xFF000000},
    {"a black glyph pixel leaves the frame", true, 0, 0, 0x12345678, 0x12345678},
    {"no carry crosses bytes", true, 0x00FF00FF, 0, 0x00010001, 0x00FF00FF},
};

TEST(PixelValues, EveryCaseInEveryKernelSet) {
  for (const Ops& ops : all_ops()) {
    for (const ValueCase& c : kValueCases) {
      SCOPED_TRACE(ops.name + ": " + c.what);
      if (!c.blend) {
        // 37 copies, so that the vector body and the ragged end both see the case.
        std::vector<Pixel> source(37, c.source), destination(38, 0xDEADBEEF);
        ops.fade_copy(destination.data(), source.data(), 36, c.fade);
        for (int i = 0; i < 36; ++i) ASSERT_EQ(destination[i], c.expected) << i;
        // The pixel just past the count must still hold the marker.
        EXPECT_EQ(destination[36], 0xDEADBEEF);
      } else {
        std::vector<Pixel> font(kFontWidth * 4, c.source);
        std::vector<Pixel> frame(kFramePixels, c.frame);
        // 21 pixels wide and 2 high. The odd width leaves pixels over after whole vectors, and the
        // offset start shows that the glyph's left and top are honoured.
        const GlyphRect glyph = {3, 1, 3 + 21, 1 + 2};
        ops.blend_glyph(100, 200, &glyph, frame.data(), font.data(), c.fade);
        for (int y = 200; y < 202; ++y)
          for (int x = 100; x < 121; ++x) ASSERT_EQ(frame[y * kW + x], c.expected) << x << "," << y;
        // The neighbours to the left, to the right and below must keep the frame's value.
        EXPECT_EQ(frame[200 * kW + 99], c.frame);
        EXPECT_EQ(frame[200 * kW + 121], c.frame);
        EXPECT_EQ(frame[202 * kW + 100], c.frame);
      }
    }
  }
}

// What each operation may write: the geometry of the show's fixed calls, checked over
// a whole frame of distinct values, so every pixel outside the rectangle is looked at.
struct GeometryCase {
  const char* what;
  int left, top, width, height;  // the rectangle that receives the source
  // Receives the start of the frame and adds the operation's own offset, so each case also fixes
  // where the pointer must point. restore_strip and clear_band take the start of a row and skip to
  // their first column themselves.
  std::function<void(const Ops&, Pixel* frame, const Pixel* source)> run;
  // Gets frame coordinates and turns them into a source index. The strip is read with the frame's
  // row length, a tile from rows packed 128 pixels apart.
  std::function<Pixel(const Pixel* source, int x, int y)> expected;  // inside the rectangle
};

TEST(PixelGeometry, OnlyTheRectangleChanges) {
  std::mt19937 rng(7);
  const std::vector<Pixel> source = random_pixels(kFramePixels, rng);
  // Drawn separately from source, so a pixel copied to the wrong place or left uncopied almost
  // surely differs from what is wanted.
  const std::vector<Pixel> before = random_pixels(kFramePixels, rng);
  const GeometryCase cases[] = {
      {"restore_strip: rows 128..471, columns 192..607", 192, 128, 416, 344,
       [](const Ops& o, Pixel* f, const Pixel* s) { o.restore_strip(f + 128 * kW, s); },
       [](const Pixel* s, int x, int y) { return s[(y - 128) * kW + x]; }},
      {"copy_tile at (672, 472): the bottom-right corner", 672, 472, 128, 128,
       [](const Ops& o, Pixel* f, const Pixel* s) { o.copy_tile(f + 472 * kW + 672, s); },
       [](const Pixel* s, int x, int y) { return s[(y - 472) * 128 + (x - 672)]; }},
      {"copy_tile at (0, 0): the top-left corner", 0, 0, 128, 128,
       [](const Ops& o, Pixel* f, const Pixel* s) { o.copy_tile(f, s); },
       [](const Pixel* s, int x, int y) { return s[y * 128 + x]; }},
      {"clear_band of 17 rows: columns 128..671", 128, 111, 544, 17,
       [](const Ops& o, Pixel* f, const Pixel*) { o.clear_band(f + 111 * kW, 17); },
       [](const Pixel*, int, int) { return Pixel{0}; }},
      {"clear_band of 0 rows: nothing", 128, 472, 544, 0,
       [](const Ops& o, Pixel* f, const Pixel*) { o.clear_band(f + 472 * kW, 0); },
       [](const Pixel*, int, int) { return Pixel{0}; }},
      {"fade_copy of the band with fade 0", 0, 128, 800, 344,
       [](const Ops& o, Pixel* f, const Pixel* s) { o.fade_copy(f + 128 * kW, s, 275200, 0); },
       [](const Pixel* s, int x, int y) { return s[(y - 128) * kW + x]; }},
      {"fade_copy of 5 pixels writes 4", 10, 3, 4, 1,
       [](const Ops& o, Pixel* f, const Pixel* s) { o.fade_copy(f + 3 * kW + 10, s, 5, 0); },
       [](const Pixel* s, int x, int) { return s[x - 10]; }},
      {"fade_copy of 1 pixel writes nothing", 10, 3, 0, 0,
       [](const Ops& o, Pixel* f, const Pixel* s) { o.fade_copy(f + 3 * kW + 10, s, 1, 0); },
       [](const Pixel*, int, int) { return Pixel{0}; }},
      {"fade_copy of 0 pixels writes nothing", 10, 3, 0, 0,
       [](const Ops& o, Pixel* f, const Pixel* s) { o.fade_copy(f + 3 * kW + 10, s, 0, 0); },
       [](const Pixel*, int, int) { return Pixel{0}; }},
  };
  // In order: width 0, height 0, width -4 and height -4.
  const GlyphRect empty_glyphs[] = {{5, 5, 5, 9}, {5, 5, 9, 5}, {9, 5, 5, 9}, {5, 9, 9, 5}};
  for (const Ops& ops : all_ops()) {
    for (const GeometryCase& c : cases) {
      SCOPED_TRACE(ops.name + ": " + c.what);
      // A fresh copy for each case, so one case's writes cannot hide or cause a failure in the
      // next.
      std::vector<Pixel> frame = before;
      c.run(ops, frame.data(), source.data());
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const bool inside =
              x >= c.left && x < c.left + c.width && y >= c.top && y < c.top + c.height;
          const Pixel want = inside ? c.expected(source.data(), x, y) : before[y * kW + x];
          ASSERT_EQ(frame[y * kW + x], want) << "at " << x << "," << y;
        }
      }
    }
    // A glyph with no width or no height (or less than none) draws nothing.
    for (const GlyphRect& g : empty_glyphs) {
      SCOPED_TRACE(ops.name + ": empty glyph");
      std::vector<Pixel> frame = before;
      ops.blend_glyph(300, 300, &g, frame.data(), source.data(), 0);
      ASSERT_EQ(frame, before);
    }
  }
}

// Every SIMD set against the scalar reference on random data.

TEST(PixelKernelSets, FadeCopyMatchesReference) {
  std::mt19937 rng(11);
  const PixelKernels& ref = kPixelKernelsScalar;
  for (const PixelKernels& k : all_sets()) {
    SCOPED_TRACE(k.name);
    std::vector<std::uint32_t> counts;
    // Small counts one by one, to meet the different remainders a vector loop can leave; the list
    // after it adds long runs up to the whole band, 344 * 800 = 275200.
    for (std::uint32_t n = 0; n <= 67; ++n) counts.push_back(n);
    counts.insert(counts.end(), {126, 250, 1000, 1001, 4099, 275200});
    for (std::uint32_t n : counts) {
      for (int offset = 0; offset < 8; ++offset) {  // every alignment of the destination
        const std::vector<Pixel> source = random_pixels(n + 8, rng);
        // Even at offset 7 at least 9 pixels lie beyond the run. They start equal in want and got,
        // so a write past the end shows up in the comparison.
        std::vector<Pixel> want = random_pixels(n + 16, rng);
        std::vector<Pixel> got = want;
        const std::uint32_t fade = random_fade(rng);
        const std::uint32_t even = n & ~1u;
        // Drawn apart from the destination's offset, so the two pointers are often misaligned by
        // different amounts.
        const int source_offset = static_cast<int>(rng() % 8);
        // For counts 0 and 1 neither kernel runs, since kernels take at least one pair.
        if (even >= 2) {
          ref.fade_copy(want.data() + offset, source.data() + source_offset, even, fade);
          k.fade_copy(got.data() + offset, source.data() + source_offset, even, fade);
        }
        ASSERT_EQ(got, want) << "count " << n << " offset " << offset << " fade " << fade;
        // A count of 1000 still runs at all eight offsets; from 1001 on only offset 0 is tried.
        if (n > 1000) break;  // the long ones once are enough
      }
    }
  }
}

TEST(PixelKernelSets, PublicFadeCopyMatchesReferenceForEveryCount) {
  std::mt19937 rng(12);
  for (std::uint32_t n = 0; n <= 67; ++n) {
    const std::vector<Pixel> source = random_pixels(n, rng);
    std::vector<Pixel> want = random_pixels(n + 4, rng);
    std::vector<Pixel> got = want;
    const std::uint32_t fade = random_fade(rng);
    // The reference gets the rounded count and the public function the raw one. With n = 5 the
    // reference writes 4 pixels, so the public call must leave the fifth as it was.
    if (n >= 2) kPixelKernelsScalar.fade_copy(want.data(), source.data(), n & ~1u, fade);
    fade_copy(got.data(), source.data(), n, fade);
    ASSERT_EQ(got, want) << "count " << n;
  }
}

TEST(PixelKernelSets, BlendMatchesReference) {
  std::mt19937 rng(13);
  const std::vector<Pixel> font = random_pixels(kFontWidth * 64, rng);
  const std::vector<Pixel> background = random_pixels(kFramePixels, rng);
  for (const PixelKernels& k : all_sets()) {
    SCOPED_TRACE(k.name);
    for (std::int32_t width = 1; width <= 67; ++width) {
      for (int trial = 0; trial < 3; ++trial) {
        const std::int32_t height = 1 + static_cast<std::int32_t>(rng() % 6);
        // The + 1 lets the glyph touch the font's right edge without crossing it; top, x and y are
        // bounded the same way. At width 67, x is at most 733 and the last column written is 799.
        const std::int32_t left = static_cast<std::int32_t>(rng() % (kFontWidth - width + 1));
        const std::int32_t top = static_cast<std::int32_t>(rng() % (64 - height + 1));
        const std::int32_t x = static_cast<std::int32_t>(rng() % (kW - width + 1));
        const std::int32_t y = static_cast<std::int32_t>(rng() % (kH - height + 1));
        const std::uint32_t fade = random_fade(rng);
        std::vector<Pixel> want = background, got = background;
        const Pixel* glyph = font.data() + top * kFontWidth + left;
        kPixelKernelsScalar.blend_rect(want.data() + y * kW + x, glyph, width, height, fade);
        k.blend_rect(got.data() + y * kW + x, glyph, width, height, fade);
        ASSERT_EQ(got, want) << width << "x" << height << " at " << x << "," << y;
      }
    }
  }
}

TEST(PixelKernelSets, BlockCopiesAndClearsMatchReference) {
  std::mt19937 rng(14);
  const std::vector<Pixel> source = random_pixels(kFramePixels, rng);
  const std::vector<Pixel> background = random_pixels(kFramePixels, rng);
  for (const PixelKernels& k : all_sets()) {
    SCOPED_TRACE(k.name);
    // The strip is 344 rows high, so 256 is the last start that fits: 256 + 344 = 600.
    for (int row = 0; row <= 256; row += 64) {
      std::vector<Pixel> want = background, got = background;
      kPixelKernelsScalar.restore_strip(want.data() + row * kW, source.data() + row);
      k.restore_strip(got.data() + row * kW, source.data() + row);
      ASSERT_EQ(got, want) << "restore_strip at row " << row;
    }
    // The small values and 801 shift the tile off alignment; the last is the bottom-right corner,
    // where 472 + 128 = 600 and 672 + 128 = 800 just fit.
    for (int at : {0, 1, 3, 5, 7, 801, 472 * kW + 672}) {
      std::vector<Pixel> want = background, got = background;
      kPixelKernelsScalar.copy_tile(want.data() + at, source.data() + at % 8);
      k.copy_tile(got.data() + at, source.data() + at % 8);
      ASSERT_EQ(got, want) << "copy_tile at " << at;
    }
    // Starts at 1 because the kernels are not called for an empty band; the geometry cases cover 0
    // rows.
    for (std::uint32_t rows = 1; rows <= 67; ++rows) {
      // Off a row start by a pixel or three too, so every alignment of the band is seen.
      const std::size_t at = (rng() % (kH - rows + 1)) * kW + rows % 4;
      std::vector<Pixel> want = background, got = background;
      kPixelKernelsScalar.clear_band(want.data() + at, rows);
      k.clear_band(got.data() + at, rows);
      ASSERT_EQ(got, want) << "clear_band of " << rows << " rows";
    }
  }
}

}  // namespace
