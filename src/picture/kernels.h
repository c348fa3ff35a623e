// The inner loops behind pixels.h and convert.h, in sets: a plain scalar reference
// and SIMD versions. The public operations run the best set the processor supports,
// chosen once; tests run every set against the reference.
#pragma once

#include <cstdint>

#include "base/rules.h"
#include "base/types.h"

// The geometry every set builds in: row strides of the frame and of the font image,
// the strip restore_strip copies (from the asset rules) and the columns clear_band
// blacks out.
constexpr int kStrideFrame = kFrameWidth;
constexpr int kStrideFont = kFontWidth;
constexpr int kClearLeft = 128;
constexpr int kClearWidth = 544;

struct PixelKernels {
  const char* name;
  // count is already even and at least 2.
  void (*fade_copy)(Pixel* destination, const Pixel* source, std::uint32_t count,
                    std::uint32_t fade);
  // width and height at least 1; rows 800 pixels apart in the frame, 256 in the font.
  void (*blend_rect)(Pixel* frame, const Pixel* font, std::int32_t width, std::int32_t height,
                     std::uint32_t fade);
  void (*restore_strip)(Pixel* destination, const Pixel* source);
  void (*copy_tile)(Pixel* destination, const Pixel* source);
  // rows at least 1.
  void (*clear_band)(Pixel* destination, std::uint32_t rows);
};

struct ConvertKernels {
  const char* name;
  PixelConverter row_32;
  PixelConverter row_24;
  PixelConverter row_565;
  PixelConverter row_555;
  // The other way, for decoded pictures: count pixels of three bytes R, G, B (a
  // JPEG decoder's output row) into 0x00RRGGBB. Reads no byte past the row.
  void (*rgb_in)(const std::uint8_t* source, Pixel* destination, std::uint32_t count);
};

// Every set this processor can run, the scalar reference first; *count receives
// how many.
const PixelKernels* pixels_kernel_sets(int* count);
const ConvertKernels* convert_kernel_sets(int* count);

// The set the public operations use: the last of the list above.
const PixelKernels& pixels_active_kernels();
const ConvertKernels& convert_active_kernels();

// The individual sets, for the lists above. The SIMD ones exist only on x86.
extern const PixelKernels kPixelKernelsScalar;
extern const ConvertKernels kConvertKernelsScalar;
// The reference R, G, B reader, which the sets without a faster one share.
void convert_scalar_rgb_in(const std::uint8_t* source, Pixel* destination, std::uint32_t count);
#if defined(__x86_64__) || defined(__i386__)
#define SHOW_KERNELS_X86 1
extern const PixelKernels kPixelKernelsSse2;
extern const PixelKernels kPixelKernelsAvx2;
extern const PixelKernels kPixelKernelsAvx512;
extern const ConvertKernels kConvertKernelsSse2;
extern const ConvertKernels kConvertKernelsSsse3;
extern const ConvertKernels kConvertKernelsAvx2;
#endif
