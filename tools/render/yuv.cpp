#include "yuv.h"

#include <cstring>
#include <initializer_list>

#include "picture/kernels.h"

#ifdef SHOW_KERNELS_X86
#include <immintrin.h>
#endif

namespace {

constexpr int kWidth = kYuvWidth, kHeight = kYuvHeight;

inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t chroma_u(int r, int g, int b) {
  return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t chroma_v(int r, int g, int b) {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Rows 2y and 2y + 1 of the picture, and where their luma and chroma go.
struct RowPair {
  const std::uint8_t *top, *bottom;
  std::uint8_t *y_top, *y_bottom, *u, *v;
};

RowPair row_pair(const std::uint8_t* pixels, std::ptrdiff_t pitch, int y, std::uint8_t* out) {
  RowPair r;
  r.top = pixels + pitch * (2 * y);
  r.bottom = r.top + pitch;
  r.y_top = out + std::size_t{kWidth} * (2 * y);
  r.y_bottom = r.y_top + kWidth;
  r.u = out + kYuvLumaBytes + std::size_t{kWidth / 2} * y;
  r.v = r.u + kYuvLumaBytes / 4;
  return r;
}

// Pixels x0..x1-1 (x0 even) of rows 2y and 2y + 1: the reference every set is held to.
void yuv_rows_scalar(const std::uint8_t* pixels, std::ptrdiff_t pitch, int y, int x0, int x1,
                     std::uint8_t* out) {
  const auto [top, bottom, y_top, y_bottom, u, v] = row_pair(pixels, pitch, y, out);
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
    r = (r + 2) >> 2;
    g = (g + 2) >> 2;
    b = (b + 2) >> 2;
    u[x / 2] = chroma_u(r, g, b);
    v[x / 2] = chroma_v(r, g, b);
  }
}

void yuv_frame_scalar(const std::uint8_t* pixels, std::ptrdiff_t pitch, std::uint8_t* out) {
  for (int y = 0; y < kHeight / 2; ++y) yuv_rows_scalar(pixels, pitch, y, 0, kWidth, out);
}

#ifdef SHOW_KERNELS_X86
// Each pixel's bytes gathered by channel within its vector: blue 0..3, green 4..7,
// red 8..11, the ignored byte 12..15.
alignas(16) constexpr std::int8_t kByChannel[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};

// 16 pixels (64 bytes) split into their red, green and blue bytes.
__attribute__((target("ssse3"))) inline void split_pixels(const std::uint8_t* p, __m128i& r, __m128i& g,
                                                           __m128i& b) {
  const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(kByChannel));
  const auto* in = reinterpret_cast<const __m128i*>(p);
  const __m128i t0 = _mm_shuffle_epi8(_mm_loadu_si128(in), order);
  const __m128i t1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), order);
  const __m128i t2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), order);
  const __m128i t3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), order);
  const __m128i low01 = _mm_unpacklo_epi32(t0, t1), low23 = _mm_unpacklo_epi32(t2, t3);
  const __m128i high01 = _mm_unpackhi_epi32(t0, t1), high23 = _mm_unpackhi_epi32(t2, t3);
  b = _mm_unpacklo_epi64(low01, low23);
  g = _mm_unpackhi_epi64(low01, low23);
  r = _mm_unpacklo_epi64(high01, high23);
}

// Eight 16-bit values of 66r + 129g + 25b + 128 fit in 16 bits unsigned.
__attribute__((target("ssse3"))) inline __m128i luma8(__m128i r, __m128i g, __m128i b) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)), _mm_mullo_epi16(g, _mm_set1_epi16(129)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(b, _mm_set1_epi16(25)));
  s = _mm_add_epi16(s, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

__attribute__((target("ssse3"))) inline __m128i luma16(__m128i r, __m128i g, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = luma8(_mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(b, zero));
  const __m128i high = luma8(_mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(b, zero));
  return _mm_packus_epi16(low, high);
}

// The rounded mean of each 2x2 block of two rows' 16 bytes: eight 16-bit values.
__attribute__((target("ssse3"))) inline __m128i mean2x2(__m128i top, __m128i bottom) {
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(top, ones), _mm_maddubs_epi16(bottom, ones));
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
}

// Eight signed 16-bit values of (cr*r + cg*g + cb*b + 128) >> 8, plus 128; every sum
// lies within +-28,700.
__attribute__((target("ssse3"))) inline __m128i chroma8(__m128i r, __m128i g, __m128i b, short cr, short cg,
                                                         short cb) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(cr)), _mm_mullo_epi16(g, _mm_set1_epi16(cg)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(b, _mm_set1_epi16(cb)));
  s = _mm_add_epi16(s, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srai_epi16(s, 8), _mm_set1_epi16(128));
}

__attribute__((target("ssse3"))) void yuv_frame_ssse3(const std::uint8_t* pixels, std::ptrdiff_t pitch,
                                                      std::uint8_t* out) {
  for (int y = 0; y < kHeight / 2; ++y) {
    const auto [top, bottom, y_top, y_bottom, u, v] = row_pair(pixels, pitch, y, out);
    int x = 0;
    for (; x + 16 <= kWidth; x += 16) {
      __m128i r0, g0, b0, r1, g1, b1;
      split_pixels(top + 4 * x, r0, g0, b0);
      split_pixels(bottom + 4 * x, r1, g1, b1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x), luma16(r0, g0, b0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x), luma16(r1, g1, b1));
      const __m128i r = mean2x2(r0, r1), g = mean2x2(g0, g1), b = mean2x2(b0, b1);
      const __m128i cu = chroma8(r, g, b, -38, -74, 112), cv = chroma8(r, g, b, 112, -94, -18);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(cu, cu));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(cv, cv));
    }
    if (x < kWidth) yuv_rows_scalar(pixels, pitch, y, x, kWidth, out);
  }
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

}  // namespace

const YuvKernels* yuv_kernel_sets(int* count) {
  struct List {
    YuvKernels sets[2];
    int count;
  };
  static const List list = [] {
    List made{};
    made.sets[made.count++] = {"scalar", yuv_frame_scalar};
#ifdef SHOW_KERNELS_X86
    if (kernels_have("ssse3")) made.sets[made.count++] = {"ssse3", yuv_frame_ssse3};
#endif
    return made;
  }();
  *count = list.count;
  return list.sets;
}

void yuv_convert(const std::uint8_t* pixels, std::ptrdiff_t pitch, std::uint8_t* out) {
  static const YuvConverter active = [] {
    int count = 0;
    const YuvKernels* sets = yuv_kernel_sets(&count);
    return sets[count - 1].frame;
  }();
  active(pixels, pitch, out);
}

void yuv_black(std::uint8_t* out) {
  std::memset(out, 16, kYuvLumaBytes);
  std::memset(out + kYuvLumaBytes, 128, kYuvFrameBytes - kYuvLumaBytes);
}
