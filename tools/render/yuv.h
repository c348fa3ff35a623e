// The picture the encoder takes: the frame as 8-bit yuv420p (BT.601, limited range, each
// chroma sample the rounded mean of its 2x2 pixels), made straight from the 32-bit
// pixels the show presents (0x00RRGGBB: bytes blue, green, red and one ignored).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"

constexpr int kYuvWidth = kFrameWidth, kYuvHeight = kFrameHeight;
constexpr std::size_t kYuvLumaBytes = std::size_t{kYuvWidth} * kYuvHeight;
constexpr std::size_t kYuvFrameBytes = kYuvLumaBytes * 3 / 2;

// The frame's rows, rows pitch bytes apart, into kYuvFrameBytes bytes (Y, U, V planes).
using YuvConverter = void (*)(const std::uint8_t* pixels, std::ptrdiff_t pitch, std::uint8_t* out);

struct YuvKernels {
  const char* name;
  YuvConverter frame;
};

// Every set this processor runs, the scalar reference first (the processor's features
// come from the pixel kernels' own list); *count receives how many.
const YuvKernels* yuv_kernel_sets(int* count);

// The last set of the list.
void yuv_convert(const std::uint8_t* pixels, std::ptrdiff_t pitch, std::uint8_t* out);

// A black picture.
void yuv_black(std::uint8_t* out);
