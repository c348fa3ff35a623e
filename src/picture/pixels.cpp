// The frame operations: the plain reference loops, and the choice of the set that runs.
#include "picture/pixels.h"

#include <cstddef>

#include "picture/kernels.h"

namespace {

constexpr int kStripRows = kBandRows;

// Works byte by byte, so a channel that would go below zero stops at 0 and borrows nothing from
// its neighbour: 0x10 less 0x20 gives 0x00. The bytes are widened to int for the comparison.
std::uint32_t subtract_saturated(std::uint32_t a, std::uint32_t b) {
  std::uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const int x = static_cast<int>((a >> shift) & 0xFF);
    const int y = static_cast<int>((b >> shift) & 0xFF);
    out |= static_cast<std::uint32_t>(x > y ? x - y : 0) << shift;
  }
  return out;
}

// Each byte is summed on its own and capped, so 200 + 100 gives 255 instead of carrying into the
// next channel.
std::uint32_t add_saturated(std::uint32_t a, std::uint32_t b) {
  std::uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const int sum = static_cast<int>(((a >> shift) & 0xFF) + ((b >> shift) & 0xFF));
    out |= static_cast<std::uint32_t>(sum > 255 ? 255 : sum) << shift;
  }
  return out;
}

void scalar_fade_copy(Pixel* destination, const Pixel* source, std::uint32_t count,
                      std::uint32_t fade) {
  for (std::uint32_t i = 0; i < count; ++i) destination[i] = subtract_saturated(source[i], fade);
}

// The fade comes off the font pixel before the frame is added, so a glyph faded down to zero
// leaves the frame as it was. With fade 0x30, a font byte 0x40 over a frame byte 0x20 gives 0x10 +
// 0x20 = 0x30.
void scalar_blend_rect(Pixel* frame, const Pixel* font, std::int32_t width, std::int32_t height,
                       std::uint32_t fade) {
  for (std::int32_t row = 0; row < height; ++row) {
    for (std::int32_t i = 0; i < width; ++i)
      frame[i] = add_saturated(subtract_saturated(font[i], fade), frame[i]);
    frame += kStrideFrame;
    font += kStrideFont;
  }
}

// Both pointers name the start of a row, not of the strip; columns outside the strip are left
// untouched.
void scalar_restore_strip(Pixel* destination, const Pixel* source) {
  for (int row = 0; row < kStripRows; ++row) {
    for (int i = kStripLeft; i < kStripLeft + kStripWidth; ++i) destination[i] = source[i];
    destination += kStrideFrame;
    source += kStrideFrame;
  }
}

// The tile is packed, its rows kTileSize apart, while the destination advances by whole frame
// rows.
void scalar_copy_tile(Pixel* destination, const Pixel* source) {
  for (int row = 0; row < kTileSize; ++row) {
    for (int i = 0; i < kTileSize; ++i) destination[i] = source[i];
    destination += kStrideFrame;
    source += kTileSize;
  }
}

void scalar_clear_band(Pixel* destination, std::uint32_t rows) {
  for (std::uint32_t row = 0; row < rows; ++row) {
    for (int i = kClearLeft; i < kClearLeft + kClearWidth; ++i) destination[i] = 0;
    destination += kStrideFrame;
  }
}

// Takes the last entry, which relies on pixels_kernel_sets listing its sets from plainest to
// widest. The scalar set is added unconditionally, so count is at least 1.
const PixelKernels* choose_kernels() {
  int count = 0;
  const PixelKernels* sets = pixels_kernel_sets(&count);
  return &sets[count - 1];
}

}  // namespace

const PixelKernels kPixelKernelsScalar = {"scalar",          scalar_fade_copy,
                                          scalar_blend_rect, scalar_restore_strip,
                                          scalar_copy_tile,  scalar_clear_band};

const PixelKernels* pixels_kernel_sets(int* count) {
  struct List {
    // Room for the scalar set and the three x86 ones; a further set needs a larger array.
    PixelKernels sets[4];
    int count;
  };
  // Built on the first call and kept for the life of the program, so pointers into it stay valid.
  static const List list = [] {
    List made{};
    made.sets[made.count++] = kPixelKernelsScalar;
#ifdef SHOW_KERNELS_X86
    // Fills the data that __builtin_cpu_supports reads, which matters if the first call comes
    // during static initialisation.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) made.sets[made.count++] = kPixelKernelsSse2;
    if (__builtin_cpu_supports("avx2")) made.sets[made.count++] = kPixelKernelsAvx2;
    if (__builtin_cpu_supports("avx512f")) made.sets[made.count++] = kPixelKernelsAvx512;
#endif
    return made;
  }();
  *count = list.count;
  return list.sets;
}

const PixelKernels& pixels_active_kernels() {
  static const PixelKernels* const active = choose_kernels();
  return *active;
}

void fade_copy(Pixel* destination, const Pixel* source, std::uint32_t count, std::uint32_t fade) {
  // Only whole pairs are written; fewer than two pixels write nothing.
  const std::uint32_t pairs = count >> 1;
  if (pairs == 0) return;
  // The count passed on is even and at least 2: 7 becomes 6, and the seventh pixel stays
  // unwritten. sse2_fade_copy depends on this, since below four pixels it writes exactly two.
  pixels_active_kernels().fade_copy(destination, source, pairs * 2, fade);
}

void blend_glyph(std::int32_t x, std::int32_t y, const GlyphRect* glyph, Pixel* frame,
                 const Pixel* font, std::uint32_t fade) {
  // Widened before subtracting, so extreme edges cannot overflow 32 bits.
  const std::int64_t width = static_cast<std::int64_t>(glyph->right) - glyph->left;
  const std::int64_t height = static_cast<std::int64_t>(glyph->bottom) - glyph->top;
  // Inverted rectangles must stop here: sse2_blend_short tests bits of the width, and a negative
  // one would still write pixels.
  if (width <= 0 || height <= 0) return;
  const std::ptrdiff_t source = static_cast<std::ptrdiff_t>(glyph->top) * kStrideFont + glyph->left;
  // With rows of 800 pixels, x = 10 and y = 2 give offset 1610. The caller must already have cut
  // the glyph to the frame, as draw_clipped does.
  const std::ptrdiff_t target = static_cast<std::ptrdiff_t>(y) * kStrideFrame + x;
  pixels_active_kernels().blend_rect(frame + target, font + source,
                                     static_cast<std::int32_t>(width),
                                     static_cast<std::int32_t>(height), fade);
}

void restore_strip(Pixel* destination, const Pixel* source) {
  pixels_active_kernels().restore_strip(destination, source);
}

void copy_tile(Pixel* destination, const Pixel* source) {
  pixels_active_kernels().copy_tile(destination, source);
}

void clear_band(Pixel* destination, std::uint32_t rows) {
  if (rows == 0) return;
  pixels_active_kernels().clear_band(destination, rows);
}
