#include "picture.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "base/types.h"
#include "yuv.h"

namespace {

constexpr std::ptrdiff_t kPitch = std::ptrdiff_t{kFrameWidth} * 4;

bool shown = false;
VirtualFrame pending{};
bool expanded_ready = false;
std::vector<std::uint32_t> expanded;  // a frame of another format as 32-bit pixels
bool yuv_ready = false;
const std::uint8_t* yuv_current = nullptr;  // the picture given out last
bool kept_valid = false;                    // kept holds the pixels yuv_current was made of
std::vector<std::uint8_t> kept;
std::vector<std::uint8_t> own_pictures[2];

// 16-bit screens: every pixel value straight to its 32-bit pixel.
std::vector<std::uint32_t> table16;
std::uint32_t table_masks[3] = {0, 0, 0};
std::uint32_t table_bits = 0;

std::uint8_t expand_channel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  int shift = std::countr_zero(mask);
  int width = std::popcount(mask);
  std::uint32_t v = (pixel & mask) >> shift;
  if (width >= 8) return static_cast<std::uint8_t>(v >> (width - 8));
  // Repeat the bits from the top down: 5 bits give (v << 3) | (v >> 2), 6 bits (v << 2) | (v >> 4).
  std::uint32_t out = 0;
  int filled = 0;
  while (filled < 8) {
    out = (out << width) | v;
    filled += width;
  }
  return static_cast<std::uint8_t>(out >> (filled - 8));
}

std::uint32_t expand_pixel(std::uint32_t pixel, std::uint32_t red, std::uint32_t green,
                           std::uint32_t blue) {
  return static_cast<std::uint32_t>(expand_channel(pixel, red)) << 16 |
         static_cast<std::uint32_t>(expand_channel(pixel, green)) << 8 |
         static_cast<std::uint32_t>(expand_channel(pixel, blue));
}

bool presents_in_place(const VirtualFrame& frame) {
  return frame.bits == 32 && frame.red_mask == 0x00FF0000u && frame.green_mask == 0x0000FF00u &&
         frame.blue_mask == 0x000000FFu && frame.width == kFrameWidth && frame.height == kFrameHeight;
}

}  // namespace

void picture_present(const VirtualFrame& frame) {
  pending = frame;
  shown = true;
  expanded_ready = false;
  yuv_ready = false;
}

bool picture_shown() { return shown; }

const std::uint8_t* picture_pixels(std::ptrdiff_t& pitch) {
  if (presents_in_place(pending)) {
    pitch = pending.pitch;
    return pending.bytes;
  }
  if (!expanded_ready) {
    expanded.resize(std::size_t{kFrameWidth} * kFrameHeight);
    picture_expand(pending, expanded.data());
    expanded_ready = true;
  }
  pitch = kPitch;
  return reinterpret_cast<const std::uint8_t*>(expanded.data());
}

namespace {

// A picture buffer of this module's other than the one given out last.
std::uint8_t* own_spare() {
  for (std::vector<std::uint8_t>& picture : own_pictures) {
    picture.resize(kYuvFrameBytes);
    if (picture.data() != yuv_current) return picture.data();
  }
  return nullptr;
}

}  // namespace

const std::uint8_t* picture_yuv(std::uint8_t* spare) {
  if (yuv_ready) return yuv_current;
  std::uint8_t* out = spare && spare != yuv_current ? spare : own_spare();
  if (shown) {
    kept.resize(kYuvKeptBytes);
    std::ptrdiff_t pitch = 0;
    const std::uint8_t* pixels = picture_pixels(pitch);
    if (yuv_convert_changes(pixels, pitch, kept.data(), kept_valid ? yuv_current : nullptr, out)) yuv_current = out;
    kept_valid = true;
  } else {
    yuv_black(out);
    yuv_current = out;
  }
  yuv_ready = true;
  return yuv_current;
}

void picture_expand(const VirtualFrame& frame, std::uint32_t* pixels) {
  const int width = std::min(frame.width, kFrameWidth);
  const int height = std::min(frame.height, kFrameHeight);
  const int bytes_per_pixel = static_cast<int>(frame.bits / 8);
  const std::uint32_t red = frame.red_mask, green = frame.green_mask, blue = frame.blue_mask;
  const std::size_t count = std::size_t{kFrameWidth} * kFrameHeight;
  // The display takes only 16-, 24- and 32-bit screens; anything else shows as black.
  if (width < kFrameWidth || height < kFrameHeight || (frame.bits != 16 && frame.bits != 24 && frame.bits != 32)) {
    std::fill(pixels, pixels + count, 0u);
    if (frame.bits != 16 && frame.bits != 24 && frame.bits != 32) return;
  }
  if (frame.bits == 16) {
    if (table_bits != frame.bits || table_masks[0] != red || table_masks[1] != green ||
        table_masks[2] != blue) {
      table16.resize(std::size_t{1} << 16);
      for (std::uint32_t v = 0; v < table16.size(); ++v) table16[v] = expand_pixel(v, red, green, blue);
      table_bits = frame.bits;
      table_masks[0] = red;
      table_masks[1] = green;
      table_masks[2] = blue;
    }
  }
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* source = frame.bytes + static_cast<std::ptrdiff_t>(y) * frame.pitch;
    std::uint32_t* out = pixels + static_cast<std::size_t>(y) * kFrameWidth;
    for (int x = 0; x < width; ++x) {
      std::uint32_t v = 0;
      for (int b = 0; b < bytes_per_pixel; ++b) v |= static_cast<std::uint32_t>(source[b]) << (8 * b);
      out[x] = frame.bits == 16 ? table16[v] : expand_pixel(v, red, green, blue);
      source += bytes_per_pixel;
    }
  }
}
