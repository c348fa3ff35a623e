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
// The pixels yuv_convert_changes keeps: a frame of rows kYuvWidth * 4 bytes apart.
constexpr std::size_t kYuvKeptBytes = kYuvLumaBytes * 4;

// The frame's rows, rows pitch bytes apart, into kYuvFrameBytes bytes (Y, U, V planes).
using YuvConverter = void (*)(const std::uint8_t* pixels, std::ptrdiff_t pitch, std::uint8_t* out);
// Two whole rows (top, bottom) into their two luma rows and their row of U and of V.
using YuvRowPair = void (*)(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                            std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v);

struct YuvKernels {
  const char* name;
  YuvConverter frame;
  YuvRowPair rows;
};

// Every set this processor runs, the scalar reference first (the processor's features
// come from the pixel kernels' own list); *count receives how many.
const YuvKernels* yuv_kernel_sets(int* count);

// The last set of the list.
void yuv_convert(const std::uint8_t* pixels, std::ptrdiff_t pitch, std::uint8_t* out);

// The picture of a frame that mostly repeats the one before: previous is the picture
// made from the pixels in kept (kYuvKeptBytes). Only the row pairs that differ from kept
// are converted (each while its rows are in the cache) and copied into kept; the others
// come from previous. out (which may be previous itself) is written only once a row
// pair differs. True when one did; a null previous converts everything.
bool yuv_convert_changes(const std::uint8_t* pixels, std::ptrdiff_t pitch, std::uint8_t* kept,
                         const std::uint8_t* previous, std::uint8_t* out);

// A black picture.
void yuv_black(std::uint8_t* out);
