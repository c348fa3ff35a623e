// SSE2, SSSE3 and AVX2 versions of the pixel converters, each function with its own
// target attribute (convert.cpp runs a set only where the processor has it).
//
// The converters are pure (the destination is never the source), so a ragged end is
// done by one more full block that overlaps what is already written. Nothing is ever
// stored past count pixels of output: screen rows may sit closer than a vector apart.
#include "picture/kernels.h"

#ifdef SHOW_KERNELS_X86

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#define SHOW_SSE2 __attribute__((target("sse2")))
#define SHOW_SSSE3 __attribute__((target("ssse3")))
#define SHOW_AVX2 __attribute__((target("avx2")))

namespace {

void fast_row_32(const Pixel* source, void* destination, std::uint32_t count) {
  // A plain copy of 32-bit words; the C library's copy is already at the memory limit.
  if (count != 0) std::memcpy(destination, source, std::size_t{count} * 4);
}

// ---------------------------------------------------------------------------------
// 16-bit formats.

template <bool k565>
inline std::uint16_t word_of(Pixel p) {
  if (k565)
    return static_cast<std::uint16_t>(((p >> 8) & 0xF800) | ((p >> 5) & 0x07E0) |
                                      ((p >> 3) & 0x1F));
  return static_cast<std::uint16_t>(((p >> 9) & 0x7C00) | ((p >> 6) & 0x03E0) | ((p >> 3) & 0x1F));
}

template <bool k565>
inline void words_scalar(const Pixel* source, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t w = word_of<k565>(source[i]);
    std::memcpy(out + 2 * i, &w, 2);  // x86 stores low byte first
  }
}

// Four pixels to four words, each in the low half of a 32-bit lane.
template <bool k565>
SHOW_SSE2 inline __m128i words4(__m128i v) {
  const int shift_r = k565 ? 8 : 9;
  const int shift_g = k565 ? 5 : 6;
  const __m128i r =
      _mm_and_si128(_mm_srli_epi32(v, shift_r), _mm_set1_epi32(k565 ? 0xF800 : 0x7C00));
  const __m128i g =
      _mm_and_si128(_mm_srli_epi32(v, shift_g), _mm_set1_epi32(k565 ? 0x07E0 : 0x03E0));
  const __m128i b = _mm_and_si128(_mm_srli_epi32(v, 3), _mm_set1_epi32(0x1F));
  return _mm_or_si128(_mm_or_si128(r, g), b);
}

// Eight pixels to eight packed words. The signed pack needs the words sign-extended
// first, or 5-6-5 words with the top red bit set would saturate.
template <bool k565>
SHOW_SSE2 inline __m128i words8(const Pixel* source) {
  __m128i a = words4<k565>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source)));
  __m128i b = words4<k565>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 4)));
  if (k565) {
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
  }
  return _mm_packs_epi32(a, b);
}

template <bool k565>
SHOW_SSE2 void sse2_row_16(const Pixel* source, void* destination, std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(destination);
  const std::size_t n = count;
  if (n < 8) {
    words_scalar<k565>(source, out, n);
    return;
  }
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = words8<k565>(source + i);
    const __m128i b = words8<k565>(source + i + 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), b);
  }
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), words8<k565>(source + i));
  if (i < n)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * (n - 8)), words8<k565>(source + n - 8));
}

template <bool k565>
SHOW_AVX2 inline __m256i words8_avx2(__m256i v) {
  const int shift_r = k565 ? 8 : 9;
  const int shift_g = k565 ? 5 : 6;
  const __m256i r =
      _mm256_and_si256(_mm256_srli_epi32(v, shift_r), _mm256_set1_epi32(k565 ? 0xF800 : 0x7C00));
  const __m256i g =
      _mm256_and_si256(_mm256_srli_epi32(v, shift_g), _mm256_set1_epi32(k565 ? 0x07E0 : 0x03E0));
  const __m256i b = _mm256_and_si256(_mm256_srli_epi32(v, 3), _mm256_set1_epi32(0x1F));
  return _mm256_or_si256(_mm256_or_si256(r, g), b);
}

// Sixteen pixels to sixteen packed words. The pack works within 128-bit lanes, so the
// quarters come out as a0 b0 a1 b1 and are put back in order.
template <bool k565>
SHOW_AVX2 inline __m256i words16_avx2(const Pixel* source) {
  const __m256i a = words8_avx2<k565>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source)));
  const __m256i b =
      words8_avx2<k565>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 8)));
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
}

template <bool k565>
SHOW_AVX2 void avx2_row_16(const Pixel* source, void* destination, std::uint32_t count) {
  const std::size_t n = count;
  if (n < 16) {
    sse2_row_16<k565>(source, destination, count);
    return;
  }
  auto* out = static_cast<std::uint8_t*>(destination);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = words16_avx2<k565>(source + i);
    const __m256i b = words16_avx2<k565>(source + i + 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32), b);
  }
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), words16_avx2<k565>(source + i));
  if (i < n)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * (n - 16)),
                        words16_avx2<k565>(source + n - 16));
}

// ---------------------------------------------------------------------------------
// 24 bits: blue, green, red of each pixel, the top byte dropped.

// Four pixels to twelve bytes in three 32-bit words, with plain shifts.
inline void bytes24_words(const Pixel* source, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Pixel p0 = source[i], p1 = source[i + 1], p2 = source[i + 2], p3 = source[i + 3];
    const std::uint32_t w0 = (p0 & 0xFFFFFFu) | (p1 << 24);
    const std::uint32_t w1 = ((p1 >> 8) & 0xFFFFu) | (p2 << 16);
    const std::uint32_t w2 = ((p2 >> 16) & 0xFFu) | (p3 << 8);
    // Each word stored on its own (x86 is little-endian: blue first). Gathering them
    // in a local array first makes the compiler reload it wider than it was stored,
    // and that reload waits for the stores every four pixels.
    std::memcpy(out + 3 * i, &w0, 4);
    std::memcpy(out + 3 * i + 4, &w1, 4);
    std::memcpy(out + 3 * i + 8, &w2, 4);
  }
  for (; i < n; ++i) {
    out[3 * i] = static_cast<std::uint8_t>(source[i]);
    out[3 * i + 1] = static_cast<std::uint8_t>(source[i] >> 8);
    out[3 * i + 2] = static_cast<std::uint8_t>(source[i] >> 16);
  }
}

void sse2_row_24(const Pixel* source, void* destination, std::uint32_t count) {
  bytes24_words(source, static_cast<std::uint8_t*>(destination), count);
}

// Sixteen pixels (four vectors) to 48 bytes (three vectors): each output vector is
// gathered from two neighbouring input vectors with one byte shuffle each.
SHOW_SSSE3 inline void block24(const Pixel* source, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const __m128i*>(source);
  const __m128i v0 = _mm_loadu_si128(in);
  const __m128i v1 = _mm_loadu_si128(in + 1);
  const __m128i v2 = _mm_loadu_si128(in + 2);
  const __m128i v3 = _mm_loadu_si128(in + 3);
  const __m128i m0 = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i m1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 4);
  const __m128i m2 = _mm_setr_epi8(5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i m3 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9);
  const __m128i m4 = _mm_setr_epi8(10, 12, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i m5 = _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14);
  auto* o = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(o, _mm_or_si128(_mm_shuffle_epi8(v0, m0), _mm_shuffle_epi8(v1, m1)));
  _mm_storeu_si128(o + 1, _mm_or_si128(_mm_shuffle_epi8(v1, m2), _mm_shuffle_epi8(v2, m3)));
  _mm_storeu_si128(o + 2, _mm_or_si128(_mm_shuffle_epi8(v2, m4), _mm_shuffle_epi8(v3, m5)));
}

// Pixels i..n-1 of a row of n >= 16 pixels; the last block may overlap written ones.
SHOW_SSSE3 inline void finish24(const Pixel* source, std::uint8_t* out, std::size_t i,
                                std::size_t n) {
  for (; i + 16 <= n; i += 16) block24(source + i, out + 3 * i);
  if (i < n) block24(source + n - 16, out + 3 * (n - 16));
}

SHOW_SSSE3 void ssse3_row_24(const Pixel* source, void* destination, std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(destination);
  if (count < 16) {
    bytes24_words(source, out, count);
    return;
  }
  finish24(source, out, 0, count);
}

// Eight pixels to 24 bytes at the bottom of a vector; the 8 bytes above are scrap
// that the next store overwrites, so a store needs 8 bytes of row left after it.
SHOW_AVX2 inline __m256i compact24(const Pixel* source) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
  // clang-format off
  const __m256i lanes = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                         0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  // clang-format on
  const __m256i order = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, lanes), order);
}

SHOW_AVX2 void avx2_row_24(const Pixel* source, void* destination, std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(destination);
  const std::size_t n = count;
  if (n < 16) {
    bytes24_words(source, out, n);
    return;
  }
  // A 32-byte store at pixel j stays inside the row while 3j + 32 <= 3n, i.e. j + 11 <= n.
  std::size_t i = 0;
  for (; i + 24 + 11 <= n; i += 32) {
    const __m256i a = compact24(source + i);
    const __m256i b = compact24(source + i + 8);
    const __m256i c = compact24(source + i + 16);
    const __m256i d = compact24(source + i + 24);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * i + 24), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * i + 48), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * i + 72), d);
  }
  for (; i + 11 <= n; i += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * i), compact24(source + i));
  finish24(source, out, i, n);
}

// R, G, B in, four pixels per step with one byte shuffle: 12 bytes in, 16 out. The
// 16-byte load at 3i stays inside the row while 3i + 16 <= 3n; the reference does
// the last pixels.
SHOW_SSSE3 void ssse3_rgb_in(const std::uint8_t* source, Pixel* destination, std::uint32_t n) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  std::uint32_t i = 0;
  for (; i + 6 <= n; i += 4) {
    const __m128i rgb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_shuffle_epi8(rgb, order));
  }
  convert_scalar_rgb_in(source + 3 * i, destination + i, n - i);
}

// Eight pixels per step: the 24 bytes are loaded as one 32-byte vector and its
// bytes 12 to 27 moved to the upper lane, so that each 16-byte lane holds four
// pixels for the same shuffle as above. The 32-byte load at 3i stays inside the row while
// i + 11 <= n; SSSE3 does the rest.
SHOW_AVX2 inline __m256i avx2_rgb8(const std::uint8_t* source) {
  const __m256i spread = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
  // clang-format off
  const __m256i order = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1,
                                         2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  // clang-format on
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
  return _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, spread), order);
}

SHOW_AVX2 void avx2_rgb_in(const std::uint8_t* source, Pixel* destination, std::uint32_t n) {
  std::uint32_t i = 0;
  for (; i + 8 + 11 <= n; i += 16) {
    const __m256i a = avx2_rgb8(source + 3 * i);
    const __m256i b = avx2_rgb8(source + 3 * i + 24);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i + 8), b);
  }
  for (; i + 11 <= n; i += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), avx2_rgb8(source + 3 * i));
  ssse3_rgb_in(source + 3 * i, destination + i, n - i);
}

}  // namespace

const ConvertKernels kConvertKernelsSse2 = {"sse2", fast_row_32, sse2_row_24, sse2_row_16<true>,
                                            sse2_row_16<false>, convert_scalar_rgb_in};
const ConvertKernels kConvertKernelsSsse3 = {"ssse3", fast_row_32, ssse3_row_24, sse2_row_16<true>,
                                             sse2_row_16<false>, ssse3_rgb_in};
const ConvertKernels kConvertKernelsAvx2 = {"avx2", fast_row_32, avx2_row_24, avx2_row_16<true>,
                                            avx2_row_16<false>, avx2_rgb_in};

#endif
