// SSE2 and AVX2 versions of the frame operations, and the set for processors with
// AVX-512. Each function carries its own target attribute, so the build needs no
// global instruction-set flags; a set is only run where the processor has it
// (pixels.cpp decides).
//
// The fade and the glyph rows end raggedly; they use overlapping vectors: the first
// and last vector of a span are computed from the untouched input before anything
// is stored, and stored last.
// Overlapped pixels get the same value twice, which is harmless even for the adding
// glyph blend, because every stored value is made from the original bytes.
#include "picture/kernels.h"

#ifdef SHOW_KERNELS_X86

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define SHOW_SSE2 __attribute__((target("sse2")))
#define SHOW_AVX2 __attribute__((target("avx2")))

namespace {


// Pixels from p to the next multiple of `bytes` (p is pixel aligned).
inline std::size_t pixels_to_alignment(const void* p, std::uintptr_t bytes) {
  return ((bytes - (reinterpret_cast<std::uintptr_t>(p) & (bytes - 1))) & (bytes - 1)) >> 2;
}

// ---------------------------------------------------------------------------------
// SSE2: four pixels per vector.

SHOW_SSE2 inline __m128i load4(const Pixel* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
SHOW_SSE2 inline void store4(Pixel* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
SHOW_SSE2 inline void store4_aligned(Pixel* p, __m128i v) {
  _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
}
SHOW_SSE2 inline __m128i load2(const Pixel* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
SHOW_SSE2 inline void store2(Pixel* p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
SHOW_SSE2 inline __m128i load1(const Pixel* p) { return _mm_cvtsi32_si128(static_cast<int>(*p)); }
SHOW_SSE2 inline void store1(Pixel* p, __m128i v) {
  *p = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

SHOW_SSE2 void sse2_fade_copy(Pixel* destination, const Pixel* source, std::uint32_t count,
                              std::uint32_t fade) {
  const __m128i f = _mm_set1_epi32(static_cast<int>(fade));
  const std::size_t n = count;
  if (n < 4) {  // two pixels
    store2(destination, _mm_subs_epu8(load2(source), f));
    return;
  }
  const __m128i head = _mm_subs_epu8(load4(source), f);
  const __m128i tail = _mm_subs_epu8(load4(source + n - 4), f);
  std::size_t i = pixels_to_alignment(destination, 16);
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_subs_epu8(load4(source + i), f);
    const __m128i b = _mm_subs_epu8(load4(source + i + 4), f);
    const __m128i c = _mm_subs_epu8(load4(source + i + 8), f);
    const __m128i d = _mm_subs_epu8(load4(source + i + 12), f);
    store4_aligned(destination + i, a);
    store4_aligned(destination + i + 4, b);
    store4_aligned(destination + i + 8, c);
    store4_aligned(destination + i + 12, d);
  }
  for (; i + 4 <= n; i += 4) store4_aligned(destination + i, _mm_subs_epu8(load4(source + i), f));
  store4(destination, head);
  store4(destination + n - 4, tail);
}

SHOW_SSE2 inline __m128i blend4(const Pixel* font, const Pixel* frame, __m128i f) {
  return _mm_adds_epu8(_mm_subs_epu8(load4(font), f), load4(frame));
}

// One row of fewer than four pixels.
SHOW_SSE2 inline void sse2_blend_short(Pixel* frame, const Pixel* font, std::int32_t width,
                                       __m128i f) {
  std::int32_t i = 0;
  if (width & 2) {
    store2(frame, _mm_adds_epu8(_mm_subs_epu8(load2(font), f), load2(frame)));
    i = 2;
  }
  if (width & 1)
    store1(frame + i, _mm_adds_epu8(_mm_subs_epu8(load1(font + i), f), load1(frame + i)));
}

// One row of at least four pixels.
SHOW_SSE2 inline void sse2_blend_row(Pixel* frame, const Pixel* font, std::int32_t width,
                                     __m128i f) {
  const __m128i tail = blend4(font + width - 4, frame + width - 4, f);
  for (std::int32_t i = 0; i + 4 <= width; i += 4)
    store4(frame + i, blend4(font + i, frame + i, f));
  store4(frame + width - 4, tail);
}

SHOW_SSE2 void sse2_blend_rect(Pixel* frame, const Pixel* font, std::int32_t width,
                               std::int32_t height, std::uint32_t fade) {
  const __m128i f = _mm_set1_epi32(static_cast<int>(fade));
  for (std::int32_t row = 0; row < height; ++row) {
    if (width >= 4)
      sse2_blend_row(frame, font, width, f);
    else
      sse2_blend_short(frame, font, width, f);
    frame += kStrideFrame;
    font += kStrideFont;
  }
}

// The strip's rows are short runs with gaps between them, which the hardware
// prefetcher picks up late on every row; fetching the same columns a few rows ahead,
// source and destination, spread over the copy loop, brings the strip near the speed
// of one contiguous copy. A prefetch never faults, so running past the last row is
// harmless; the addresses are plain numbers because they may lie past the buffers.
constexpr std::uintptr_t kPrefetchAhead = 5 * kStrideFrame * 4;

inline void prefetch_ahead(const Pixel* destination, const Pixel* source) {
  const std::uintptr_t d = reinterpret_cast<std::uintptr_t>(destination) + kPrefetchAhead;
  const std::uintptr_t s = reinterpret_cast<std::uintptr_t>(source) + kPrefetchAhead;
  __builtin_prefetch(reinterpret_cast<const void*>(s), 0, 3);
  __builtin_prefetch(reinterpret_cast<const void*>(d), 1, 3);
}

// The block operations' rows are whole multiples of 32 pixels (416, 128, 544), so
// the SSE2 spans need no ragged ends. Their stores stay unaligned: the show's
// buffers come from the general heap and need not sit on a vector boundary.
static_assert(kStripWidth % 32 == 0 && kTileSize % 32 == 0 && kClearWidth % 32 == 0);

template <bool kPrefetch = false>
SHOW_SSE2 inline void sse2_copy_span(Pixel* destination, const Pixel* source, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) {
    if (kPrefetch) prefetch_ahead(destination + i, source + i);
    const __m128i a = load4(source + i);
    const __m128i b = load4(source + i + 4);
    const __m128i c = load4(source + i + 8);
    const __m128i d = load4(source + i + 12);
    store4(destination + i, a);
    store4(destination + i + 4, b);
    store4(destination + i + 8, c);
    store4(destination + i + 12, d);
  }
}

SHOW_SSE2 inline void sse2_zero_span(Pixel* destination, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t i = 0; i < n; i += 16) {
    store4(destination + i, zero);
    store4(destination + i + 4, zero);
    store4(destination + i + 8, zero);
    store4(destination + i + 12, zero);
  }
}

SHOW_SSE2 void sse2_restore_strip(Pixel* destination, const Pixel* source) {
  for (int row = 0; row < kBandRows; ++row) {
    sse2_copy_span<true>(destination + kStripLeft, source + kStripLeft, kStripWidth);
    destination += kStrideFrame;
    source += kStrideFrame;
  }
}

SHOW_SSE2 void sse2_copy_tile(Pixel* destination, const Pixel* source) {
  for (int row = 0; row < kTileSize; ++row) {
    sse2_copy_span(destination, source, kTileSize);
    destination += kStrideFrame;
    source += kTileSize;
  }
}

SHOW_SSE2 void sse2_clear_band(Pixel* destination, std::uint32_t rows) {
  for (std::uint32_t row = 0; row < rows; ++row) {
    sse2_zero_span(destination + kClearLeft, kClearWidth);
    destination += kStrideFrame;
  }
}

// ---------------------------------------------------------------------------------
// AVX2: eight pixels per vector; spans too short for one fall back to SSE2.

SHOW_AVX2 inline __m256i load8(const Pixel* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
SHOW_AVX2 inline void store8(Pixel* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
SHOW_AVX2 inline void store8_aligned(Pixel* p, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

SHOW_AVX2 void avx2_fade_copy(Pixel* destination, const Pixel* source, std::uint32_t count,
                              std::uint32_t fade) {
  const std::size_t n = count;
  if (n < 8) {
    sse2_fade_copy(destination, source, count, fade);
    return;
  }
  const __m256i f = _mm256_set1_epi32(static_cast<int>(fade));
  const __m256i head = _mm256_subs_epu8(load8(source), f);
  const __m256i tail = _mm256_subs_epu8(load8(source + n - 8), f);
  std::size_t i = pixels_to_alignment(destination, 32);
  for (; i + 32 <= n; i += 32) {
    const __m256i a = _mm256_subs_epu8(load8(source + i), f);
    const __m256i b = _mm256_subs_epu8(load8(source + i + 8), f);
    const __m256i c = _mm256_subs_epu8(load8(source + i + 16), f);
    const __m256i d = _mm256_subs_epu8(load8(source + i + 24), f);
    store8_aligned(destination + i, a);
    store8_aligned(destination + i + 8, b);
    store8_aligned(destination + i + 16, c);
    store8_aligned(destination + i + 24, d);
  }
  for (; i + 8 <= n; i += 8)
    store8_aligned(destination + i, _mm256_subs_epu8(load8(source + i), f));
  store8(destination, head);
  store8(destination + n - 8, tail);
}

SHOW_AVX2 inline __m256i blend8(const Pixel* font, const Pixel* frame, __m256i f) {
  return _mm256_adds_epu8(_mm256_subs_epu8(load8(font), f), load8(frame));
}

SHOW_AVX2 void avx2_blend_rect(Pixel* frame, const Pixel* font, std::int32_t width,
                               std::int32_t height, std::uint32_t fade) {
  if (width < 8) {
    sse2_blend_rect(frame, font, width, height, fade);
    return;
  }
  const __m256i f = _mm256_set1_epi32(static_cast<int>(fade));
  for (std::int32_t row = 0; row < height; ++row) {
    const __m256i tail = blend8(font + width - 8, frame + width - 8, f);
    for (std::int32_t i = 0; i + 8 <= width; i += 8)
      store8(frame + i, blend8(font + i, frame + i, f));
    store8(frame + width - 8, tail);
    frame += kStrideFrame;
    font += kStrideFont;
  }
}

// The 32-byte stores go to aligned addresses: one that straddles two cache lines
// costs nearly a second store. What lies before the first boundary and after the
// last is written with narrower stores that do not overlap the vectors (overlapping
// stores measured slower here). The spans do not overlap each other.
template <bool kPrefetch = false>
SHOW_AVX2 inline void avx2_copy_span(Pixel* destination, const Pixel* source, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && pixels_to_alignment(destination + i, 16) != 0; ++i) destination[i] = source[i];
  if (i + 4 <= n && pixels_to_alignment(destination + i, 32) != 0) {
    store4_aligned(destination + i, load4(source + i));
    i += 4;
  }
  for (; i + 32 <= n; i += 32) {
    if (kPrefetch) {  // the two cache lines this step covers
      prefetch_ahead(destination + i, source + i);
      prefetch_ahead(destination + i + 16, source + i + 16);
    }
    const __m256i a = load8(source + i);
    const __m256i b = load8(source + i + 8);
    const __m256i c = load8(source + i + 16);
    const __m256i d = load8(source + i + 24);
    store8_aligned(destination + i, a);
    store8_aligned(destination + i + 8, b);
    store8_aligned(destination + i + 16, c);
    store8_aligned(destination + i + 24, d);
  }
  for (; i + 8 <= n; i += 8) store8_aligned(destination + i, load8(source + i));
  if (i + 4 <= n) {
    store4_aligned(destination + i, load4(source + i));
    i += 4;
  }
  for (; i < n; ++i) destination[i] = source[i];
}

SHOW_AVX2 inline void avx2_zero_span(Pixel* destination, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i < n && pixels_to_alignment(destination + i, 16) != 0; ++i) destination[i] = 0;
  if (i + 4 <= n && pixels_to_alignment(destination + i, 32) != 0) {
    store4_aligned(destination + i, _mm_setzero_si128());
    i += 4;
  }
  for (; i + 32 <= n; i += 32) {
    store8_aligned(destination + i, zero);
    store8_aligned(destination + i + 8, zero);
    store8_aligned(destination + i + 16, zero);
    store8_aligned(destination + i + 24, zero);
  }
  for (; i + 8 <= n; i += 8) store8_aligned(destination + i, zero);
  if (i + 4 <= n) {
    store4_aligned(destination + i, _mm_setzero_si128());
    i += 4;
  }
  for (; i < n; ++i) destination[i] = 0;
}

SHOW_AVX2 void avx2_restore_strip(Pixel* destination, const Pixel* source) {
  for (int row = 0; row < kBandRows; ++row) {
    avx2_copy_span<true>(destination + kStripLeft, source + kStripLeft, kStripWidth);
    destination += kStrideFrame;
    source += kStrideFrame;
  }
}

SHOW_AVX2 void avx2_copy_tile(Pixel* destination, const Pixel* source) {
  for (int row = 0; row < kTileSize; ++row) {
    avx2_copy_span(destination, source, kTileSize);
    destination += kStrideFrame;
    source += kTileSize;
  }
}

SHOW_AVX2 void avx2_clear_band(Pixel* destination, std::uint32_t rows) {
  for (std::uint32_t row = 0; row < rows; ++row) {
    avx2_zero_span(destination + kClearLeft, kClearWidth);
    destination += kStrideFrame;
  }
}

// ---------------------------------------------------------------------------------
// The set for processors with AVX-512 (Zen 4 and later, recent Xeons): AVX2's, but
// for the tile.
//
// On Zen 5 AVX2's tile copy, its rows split at 16- and 32-byte boundaries, took a
// third longer than each row copied straight through with unaligned stores, which
// cost no more there when they cross a cache line. Zen 3, the machine the split was
// made on, has no AVX-512 and keeps it. (No loop over the tile's short, far apart rows
// comes near the C library's `rep movsb` of the same bytes in one block there: wider
// stores, prefetch, `rep movsb` per row and huge pages all measured alike.)

template <std::size_t kPixels>
SHOW_AVX2 inline void avx2_copy_row(Pixel* destination, const Pixel* source) {
  static_assert(kPixels % 8 == 0);
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kPixels; i += 8) store8(destination + i, load8(source + i));
}

SHOW_AVX2 void avx512_copy_tile(Pixel* destination, const Pixel* source) {
  for (int row = 0; row < kTileSize; ++row) {
    avx2_copy_row<kTileSize>(destination, source);
    destination += kStrideFrame;
    source += kTileSize;
  }
}

}  // namespace

const PixelKernels kPixelKernelsSse2 = {
    "sse2", sse2_fade_copy, sse2_blend_rect, sse2_restore_strip, sse2_copy_tile, sse2_clear_band};
const PixelKernels kPixelKernelsAvx2 = {
    "avx2", avx2_fade_copy, avx2_blend_rect, avx2_restore_strip, avx2_copy_tile, avx2_clear_band};
const PixelKernels kPixelKernelsAvx512 = {"avx512",           avx2_fade_copy,
                                          avx2_blend_rect,    avx2_restore_strip,
                                          avx512_copy_tile,   avx2_clear_band};

#endif
