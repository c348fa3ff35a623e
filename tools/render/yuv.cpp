/*
 * Converts 32-bit pixels to planar YUV 4:2:0 two rows at a time, in a scalar version and, on x86,
 * in SSE2 and SSSE3 versions. Each version is a row-pair function; frame_of turns it into a
 * whole-frame converter, and yuv_kernel_sets lists the two together under a name. The public
 * converters use the last set of that list, looked up once. yuv_convert_changes runs the row-pair
 * function only where pixels differ from the kept copy and fills the rest from the previous
 * picture.
 */
#include "yuv.h"

#include <cstring>
#include <initializer_list>

#include "picture/kernels.h"

#ifdef SHOW_KERNELS_X86
#include <immintrin.h>
#endif

namespace {

constexpr int kWidth = kYuvWidth, kHeight = kYuvHeight;
constexpr std::size_t kRowBytes = std::size_t{kWidth} * 4;

// The weights add up to 220, so white gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235, and black
// gives 16. No clamp is needed.
inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
// The weights add up to zero, so any grey gives 128. The sum can be negative and relies on an
// arithmetic shift: pure blue gives 112 + 128 = 240, pure yellow -112 + 128 = 16.
inline std::uint8_t chroma_u(int r, int g, int b) {
  return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t chroma_v(int r, int g, int b) {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Pixels x0..x1-1 (x0 even) of two rows: the reference every set is held to.
void pair_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top, std::uint8_t* y_bottom,
                 std::uint8_t* u, std::uint8_t* v, int x0, int x1) {
  // Each step handles columns x and x + 1, so x1 must be even as well, or the last step would run
  // one pixel past it.
  for (int x = x0; x < x1; x += 2) {
    int r = 0, g = 0, b = 0;
    for (const std::uint8_t* row : {top, bottom}) {
      for (int dx = 0; dx < 2; ++dx) {
        const std::uint8_t* p = row + 4 * (x + dx);
        (row == top ? y_top : y_bottom)[x + dx] = luma(p[2], p[1], p[0]);
        r += p[2];
        g += p[1];
        b += p[0];
      }
    }
    // The sums of four samples become means; adding 2 first rounds to nearest, so a sum of 9 gives
    // 2 and a sum of 10 gives 3. Chroma is computed from these means, not averaged afterwards, and
    // the vector versions must keep that order to give the same bytes.
    r = (r + 2) >> 2;
    g = (g + 2) >> 2;
    b = (b + 2) >> 2;
    u[x / 2] = chroma_u(r, g, b);
    v[x / 2] = chroma_v(r, g, b);
  }
}

void rows_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top, std::uint8_t* y_bottom,
                 std::uint8_t* u, std::uint8_t* v) {
  pair_scalar(top, bottom, y_top, y_bottom, u, v, 0, kWidth);
}

// Row pair y's luma rows, and its U and V rows, in a picture.
template <typename Byte>
Byte* luma_rows(Byte* picture, int y) {
  return picture + std::size_t{kWidth} * (2 * y);
}
template <typename Byte>
Byte* u_row(Byte* picture, int y) {
  // The U plane follows the luma directly, and one of its half-width rows serves a whole row pair.
  return picture + kYuvLumaBytes + std::size_t{kWidth / 2} * y;
}
template <typename Byte>
Byte* v_row(Byte* picture, int y) {
  // The U plane takes a quarter of the luma's bytes, so the same row of V lies that far on.
  return u_row(picture, y) + kYuvLumaBytes / 4;
}

// The row-pair function is a template argument, so each set gets its own plain function that fits
// YuvConverter.
template <YuvRowPair rows>
void frame_of(const std::uint8_t* pixels, std::ptrdiff_t pitch, std::uint8_t* out) {
  for (int y = 0; y < kHeight / 2; ++y) {
    const std::uint8_t* top = pixels + pitch * (2 * y);
    rows(top, top + pitch, luma_rows(out, y), luma_rows(out, y) + kWidth, u_row(out, y), v_row(out, y));
  }
}

#ifdef SHOW_KERNELS_X86
// These attributes let a function use the instruction set whatever the build's baseline is, so it
// may run only after yuv_kernel_sets has found that set on the processor.
#define YUV_SSE2 __attribute__((target("sse2")))
#define YUV_SSSE3 __attribute__((target("ssse3")))

// Eight 16-bit values of 66r + 129g + 25b + 128 fit in 16 bits unsigned.
YUV_SSE2 inline __m128i luma8(__m128i r, __m128i g, __m128i b) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)), _mm_mullo_epi16(g, _mm_set1_epi16(129)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(b, _mm_set1_epi16(25)));
  s = _mm_add_epi16(s, _mm_set1_epi16(128));
  // The sum reaches 56,228, past the signed limit of 32,767, so the shift must be the logical one;
  // an arithmetic shift would take bright pixels for negative values.
  return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

// Eight signed 16-bit values of (cr*r + cg*g + cb*b + 128) >> 8, plus 128; every sum
// lies within +-28,700.
YUV_SSE2 inline __m128i chroma8(__m128i r, __m128i g, __m128i b, short cr, short cg, short cb) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(cr)), _mm_mullo_epi16(g, _mm_set1_epi16(cg)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(b, _mm_set1_epi16(cb)));
  s = _mm_add_epi16(s, _mm_set1_epi16(128));
  // Here the sums are signed, so the shift is arithmetic, as in the scalar chroma functions.
  return _mm_add_epi16(_mm_srai_epi16(s, 8), _mm_set1_epi16(128));
}

// U and V of eight 2x2 means, stored as eight bytes each.
YUV_SSE2 inline void store_chroma(__m128i r, __m128i g, __m128i b, std::uint8_t* u, std::uint8_t* v) {
  const __m128i cu = chroma8(r, g, b, -38, -74, 112), cv = chroma8(r, g, b, 112, -94, -18);
  // The pack fills both halves with the same eight bytes, and only the low half is stored.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u), _mm_packus_epi16(cu, cu));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_packus_epi16(cv, cv));
}

// SSE2 alone (the x86-64 baseline): eight pixels' channels by shifts and masks, as
// 16-bit values.
YUV_SSE2 inline void channels8(const std::uint8_t* p, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  // The pack saturates as signed, which changes nothing for values of at most 255.
  b = _mm_packs_epi32(_mm_and_si128(p0, mask), _mm_and_si128(p1, mask));
  g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), mask), _mm_and_si128(_mm_srli_epi32(p1, 8), mask));
  r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), mask), _mm_and_si128(_mm_srli_epi32(p1, 16), mask));
}

// The rounded means of the four 2x2 blocks of eight 16-bit values in two rows, as 32-bit values.
YUV_SSE2 inline __m128i means4(__m128i top, __m128i bottom) {
  // Multiplying by one and adding neighbours sums two columns: 10 and 11 above 12 and 13 become 22
  // and 24, then 46, and the rounded mean is 48 >> 2 = 12.
  const __m128i sum = _mm_madd_epi16(_mm_add_epi16(top, bottom), _mm_set1_epi16(1));
  return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(2)), 2);
}

YUV_SSE2 void rows_sse2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                        std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v) {
  int x = 0;
  for (; x + 16 <= kWidth; x += 16) {
    __m128i r0a, g0a, b0a, r0b, g0b, b0b, r1a, g1a, b1a, r1b, g1b, b1b;
    // Each row's 16 pixels are read as two groups of eight, the second 32 bytes after the first.
    channels8(top + 4 * x, r0a, g0a, b0a);
    channels8(top + 4 * x + 32, r0b, g0b, b0b);
    channels8(bottom + 4 * x, r1a, g1a, b1a);
    channels8(bottom + 4 * x + 32, r1b, g1b, b1b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x),
                     _mm_packus_epi16(luma8(r0a, g0a, b0a), luma8(r0b, g0b, b0b)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x),
                     _mm_packus_epi16(luma8(r1a, g1a, b1a), luma8(r1b, g1b, b1b)));
    store_chroma(_mm_packs_epi32(means4(r0a, r1a), means4(r0b, r1b)),
                 _mm_packs_epi32(means4(g0a, g1a), means4(g0b, g1b)),
                 _mm_packs_epi32(means4(b0a, b1a), means4(b0b, b1b)), u + x / 2, v + x / 2);
  }
  // x is a multiple of 16 here, so it is even as pair_scalar requires.
  if (x < kWidth) pair_scalar(top, bottom, y_top, y_bottom, u, v, x, kWidth);
}

// Each pixel's bytes gathered by channel within its vector: blue 0..3, green 4..7,
// red 8..11, the ignored byte 12..15.
alignas(16) constexpr std::int8_t kByChannel[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};

// 16 pixels (64 bytes) split into their red, green and blue bytes.
YUV_SSSE3 inline void split_pixels(const std::uint8_t* p, __m128i& r, __m128i& g, __m128i& b) {
  // The aligned load needs the alignas(16) on the table.
  const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(kByChannel));
  const auto* in = reinterpret_cast<const __m128i*>(p);
  const __m128i t0 = _mm_shuffle_epi8(_mm_loadu_si128(in), order);
  const __m128i t1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), order);
  const __m128i t2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), order);
  const __m128i t3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), order);
  // Each shuffled vector holds four bytes of blue, green, red and the ignored byte in turn.
  // Interleaving 32-bit groups puts blue and green in the low results and red in the high ones;
  // joining 64-bit halves then gives 16 bytes of one channel in pixel order.
  const __m128i low01 = _mm_unpacklo_epi32(t0, t1), low23 = _mm_unpacklo_epi32(t2, t3);
  const __m128i high01 = _mm_unpackhi_epi32(t0, t1), high23 = _mm_unpackhi_epi32(t2, t3);
  b = _mm_unpacklo_epi64(low01, low23);
  g = _mm_unpackhi_epi64(low01, low23);
  r = _mm_unpacklo_epi64(high01, high23);
}

YUV_SSE2 inline __m128i luma16(__m128i r, __m128i g, __m128i b) {
  // Interleaving with zero widens the bytes to 16 bits; the low and high halves are packed back in
  // the same order, so pixels stay in place.
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = luma8(_mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(b, zero));
  const __m128i high = luma8(_mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(b, zero));
  return _mm_packus_epi16(low, high);
}

// The rounded mean of each 2x2 block of two rows' 16 bytes: eight 16-bit values.
YUV_SSSE3 inline __m128i mean2x2(__m128i top, __m128i bottom) {
  const __m128i ones = _mm_set1_epi8(1);
  // maddubs takes its first operand as unsigned and its second as signed, so the pixels must come
  // first. Four samples add up to at most 1,020, well within 16 bits.
  const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(top, ones), _mm_maddubs_epi16(bottom, ones));
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
}

YUV_SSSE3 void rows_ssse3(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                          std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v) {
  int x = 0;
  for (; x + 16 <= kWidth; x += 16) {
    __m128i r0, g0, b0, r1, g1, b1;
    split_pixels(top + 4 * x, r0, g0, b0);
    split_pixels(bottom + 4 * x, r1, g1, b1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x), luma16(r0, g0, b0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x), luma16(r1, g1, b1));
    store_chroma(mean2x2(r0, r1), mean2x2(g0, g1), mean2x2(b0, b1), u + x / 2, v + x / 2);
  }
  if (x < kWidth) pair_scalar(top, bottom, y_top, y_bottom, u, v, x, kWidth);
}
#endif

// True when the pixel kernels found a set of that name on this processor.
bool kernels_have(const char* name) {
  int count = 0;
  const ConvertKernels* sets = convert_kernel_sets(&count);
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(sets[i].name, name) == 0) return true;
  }
  return false;
}

const YuvKernels& active_set() {
  // Chosen on the first call and kept. The scalar set is added unconditionally, so count - 1 is a
  // valid index.
  static const YuvKernels& active = [&]() -> const YuvKernels& {
    int count = 0;
    const YuvKernels* sets = yuv_kernel_sets(&count);
    return sets[count - 1];
  }();
  return active;
}

// Row pairs [y0, y1) of picture `from` into `to`.
void copy_pairs(const std::uint8_t* from, std::uint8_t* to, int y0, int y1) {
  // The range is empty when two changed pairs are adjacent or the last pair changed.
  if (y1 <= y0) return;
  const auto pairs = static_cast<std::size_t>(y1 - y0);
  // Consecutive pairs are contiguous within each plane, so one copy a plane is enough. The two
  // pictures must not overlap, which the callers ensure by checking previous against out.
  std::memcpy(luma_rows(to, y0), luma_rows(from, y0), std::size_t{kWidth} * 2 * pairs);
  std::memcpy(u_row(to, y0), u_row(from, y0), std::size_t{kWidth / 2} * pairs);
  std::memcpy(v_row(to, y0), v_row(from, y0), std::size_t{kWidth / 2} * pairs);
}

}  // namespace

const YuvKernels* yuv_kernel_sets(int* count) {
  struct List {
    YuvKernels sets[3];
    int count;
  };
  // Built once and static, so the returned pointer stays valid. Order matters, since active_set
  // takes the last entry, and a further set needs a larger array.
  static const List list = [] {
    List made{};
    made.sets[made.count++] = {"scalar", frame_of<rows_scalar>, rows_scalar};
#ifdef SHOW_KERNELS_X86
    if (kernels_have("sse2")) made.sets[made.count++] = {"sse2", frame_of<rows_sse2>, rows_sse2};
    if (kernels_have("ssse3")) made.sets[made.count++] = {"ssse3", frame_of<rows_ssse3>, rows_ssse3};
#endif
    return made;
  }();
  *count = list.count;
  return list.sets;
}

void yuv_convert(const std::uint8_t* pixels, std::ptrdiff_t pitch, std::uint8_t* out) {
  active_set().frame(pixels, pitch, out);
}

bool yuv_convert_changes(const std::uint8_t* pixels, std::ptrdiff_t pitch, std::uint8_t* kept,
                         const std::uint8_t* previous, std::uint8_t* out) {
  const YuvRowPair rows = active_set().rows;
  bool changed = false;
  int copied_to = 0;  // row pairs below this are in out
  for (int y = 0; y < kHeight / 2; ++y) {
    const std::uint8_t* top = pixels + pitch * (2 * y);
    const std::uint8_t* bottom = top + pitch;
    std::uint8_t* kept_top = kept + kRowBytes * (2 * y);
    std::uint8_t* kept_bottom = kept_top + kRowBytes;
    // With a null previous, kept is not read, so it may start out uninitialized. The comparison
    // includes the ignored fourth byte, so a change there alone also converts the pair.
    if (previous && std::memcmp(top, kept_top, kRowBytes) == 0 && std::memcmp(bottom, kept_bottom, kRowBytes) == 0) {
      continue;
    }
    // The unchanged pairs since the last change, in one copy each plane.
    if (previous && previous != out) copy_pairs(previous, out, copied_to, y);
    changed = true;
    // Converting from the kept copy ties the picture to the very bytes the next call compares
    // with.
    std::memcpy(kept_top, top, kRowBytes);
    std::memcpy(kept_bottom, bottom, kRowBytes);
    rows(kept_top, kept_bottom, luma_rows(out, y), luma_rows(out, y) + kWidth, u_row(out, y), v_row(out, y));
    copied_to = y + 1;
  }
  // The unchanged tail. If only pairs 2 and 5 differ, the loop copies 0 to 1, converts 2, copies 3
  // to 4 and converts 5, and this copies from 6 to the end.
  if (changed && previous && previous != out) copy_pairs(previous, out, copied_to, kHeight / 2);
  return changed;
}

void yuv_black(std::uint8_t* out) {
  // The values luma and the chroma functions give for zero red, green and blue; the second fill
  // covers U and V together.
  std::memset(out, 16, kYuvLumaBytes);
  std::memset(out + kYuvLumaBytes, 128, kYuvFrameBytes - kYuvLumaBytes);
}
