// The pixel converters: the plain reference loops, and the choice of the set that runs.
#include "picture/convert.h"

#include <cstdint>

#include "picture/kernels.h"

namespace {

// Screen rows need not be word aligned, so every format is written byte by byte.
void scalar_row_32(const Pixel* source, void* destination, std::uint32_t count) {
  // A Pixel is 0x00RRGGBB, so its low byte goes out first: 0x00123456 becomes the bytes 56 34 12
  // 00.
  auto* out = static_cast<std::uint8_t*>(destination);
  for (std::uint32_t i = 0; i < count; ++i) {
    const Pixel p = source[i];
    out[0] = static_cast<std::uint8_t>(p);
    out[1] = static_cast<std::uint8_t>(p >> 8);
    out[2] = static_cast<std::uint8_t>(p >> 16);
    out[3] = static_cast<std::uint8_t>(p >> 24);
    out += 4;
  }
}

// As the 32-bit loop but without the top byte, so the output advances three bytes per pixel and
// exactly 3 * count bytes are written.
void scalar_row_24(const Pixel* source, void* destination, std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(destination);
  for (std::uint32_t i = 0; i < count; ++i) {
    const Pixel p = source[i];
    out[0] = static_cast<std::uint8_t>(p);
    out[1] = static_cast<std::uint8_t>(p >> 8);
    out[2] = static_cast<std::uint8_t>(p >> 16);
    out += 3;
  }
}

// 16-bit words go out low byte first, whatever the host's byte order.
void put_word(std::uint8_t* out, std::uint32_t word) {
  out[0] = static_cast<std::uint8_t>(word);
  out[1] = static_cast<std::uint8_t>(word >> 8);
}

void scalar_row_565(const Pixel* source, void* destination, std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(destination);
  for (std::uint32_t i = 0; i < count; ++i) {
    const Pixel p = source[i];
    // Each mask keeps a channel's top bits (5, 6 and 5) and the shift closes the gap below them:
    // 0x00FF8040 gives 0xF800 | 0x0400 | 0x0008 = 0xFC08, stored as 08 FC.
    put_word(out, ((p & 0x00F80000u) >> 8) | ((p & 0x0000FC00u) >> 5) | ((p & 0x000000F8u) >> 3));
    out += 2;
  }
}

void scalar_row_555(const Pixel* source, void* destination, std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(destination);
  for (std::uint32_t i = 0; i < count; ++i) {
    const Pixel p = source[i];
    // Green keeps five bits here, so red and green shift one place further than in 5-6-5 and the
    // top bit stays 0: 0x00FF8040 gives 0x7C00 | 0x0200 | 0x0008 = 0x7E08.
    put_word(out, ((p & 0x00F80000u) >> 9) | ((p & 0x0000F800u) >> 6) | ((p & 0x000000F8u) >> 3));
    out += 2;
  }
}

}  // namespace

// The first byte of each triple lands highest: 12 34 56 becomes 0x00123456, with the top byte 0. A
// count of 0 touches neither buffer.
void convert_scalar_rgb_in(const std::uint8_t* source, Pixel* destination, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i, source += 3)
    destination[i] = (Pixel{source[0]} << 16) | (Pixel{source[1]} << 8) | source[2];
}

// The order must follow the fields of ConvertKernels. The four row converters share one type, so
// swapping two of them would still compile.
const ConvertKernels kConvertKernelsScalar = {"scalar", scalar_row_32, scalar_row_24,
                                              scalar_row_565, scalar_row_555,
                                              convert_scalar_rgb_in};

const ConvertKernels* convert_kernel_sets(int* count) {
  struct List {
    // Room for the scalar set and the three SIMD ones; the appends below check no bound, so
    // another set needs a larger array.
    ConvertKernels sets[4];
    int count;
  };
  // Built on the first call and kept for the life of the program, so the returned pointer stays
  // valid.
  static const List list = [] {
    List made{};
    made.sets[made.count++] = kConvertKernelsScalar;
#ifdef SHOW_KERNELS_X86
    // Fills in the processor data that __builtin_cpu_supports reads, which matters if this runs
    // before the program's constructors have.
    __builtin_cpu_init();
    // The sets are appended from least to most capable, because convert_active_kernels takes the
    // last one.
    if (__builtin_cpu_supports("sse2")) made.sets[made.count++] = kConvertKernelsSse2;
    if (__builtin_cpu_supports("ssse3")) made.sets[made.count++] = kConvertKernelsSsse3;
    if (__builtin_cpu_supports("avx2")) made.sets[made.count++] = kConvertKernelsAvx2;
#endif
    return made;
  }();
  *count = list.count;
  return list.sets;
}

const ConvertKernels& convert_active_kernels() {
  static const ConvertKernels* const active = [] {
    int count = 0;
    const ConvertKernels* sets = convert_kernel_sets(&count);
    // The scalar set is always present, so count is at least 1. With SSE2 and SSSE3 but no AVX2,
    // count is 3 and the SSSE3 set at index 2 is chosen.
    return &sets[count - 1];
  }();
  return *active;
}

// An ordinary function whose address display.cpp can put in its table; the kernel set is looked up
// inside, on each call.
void convert_row_32(const Pixel* source, void* destination, std::uint32_t count) {
  convert_active_kernels().row_32(source, destination, count);
}

void convert_row_24(const Pixel* source, void* destination, std::uint32_t count) {
  convert_active_kernels().row_24(source, destination, count);
}

void convert_row_565(const Pixel* source, void* destination, std::uint32_t count) {
  convert_active_kernels().row_565(source, destination, count);
}

void convert_row_555(const Pixel* source, void* destination, std::uint32_t count) {
  convert_active_kernels().row_555(source, destination, count);
}

void convert_rgb_in(const std::uint8_t* source, Pixel* destination, std::uint32_t count) {
  convert_active_kernels().rgb_in(source, destination, count);
}
