#include "picture.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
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
std::uint32_t kept_index = 0;               // the present kept holds (when kept_valid)

// Which presents repeat the one before, byte for byte: marked by the main process, which
// plays the show ahead of every worker, and read by the workers. Present i's bit is
// valid once `marked` has passed i. Beyond kMarkedFrames (19 hours at 60 frames a
// second) the workers compare for themselves.
constexpr std::uint32_t kMarkedFrames = 1u << 22;
struct Repeats {
  std::atomic<std::uint32_t> marked;
  std::atomic<std::uint8_t> bits[kMarkedFrames / 8];
};
Repeats* repeats = nullptr;
bool marking = false;
std::vector<std::uint8_t> last_bytes;  // the marker's copy of the last present
bool last_valid = false;

void mark_repeat(const VirtualFrame& frame) {
  const std::size_t size = frame.pitch > 0 && frame.height > 0
                               ? static_cast<std::size_t>(frame.pitch) * static_cast<std::size_t>(frame.height)
                               : 0;
  const bool same = last_valid && size == last_bytes.size() && std::memcmp(frame.bytes, last_bytes.data(), size) == 0;
  if (!same) {
    last_bytes.resize(size);
    if (size) std::memcpy(last_bytes.data(), frame.bytes, size);
  }
  last_valid = true;
  if (frame.index >= kMarkedFrames) return;
  if (same) repeats->bits[frame.index / 8].fetch_or(static_cast<std::uint8_t>(1u << (frame.index % 8)), std::memory_order_relaxed);
  repeats->marked.store(frame.index + 1, std::memory_order_release);
}

// True when the main process has marked every present after `from` up to `to` a repeat.
bool repeats_between(std::uint32_t from, std::uint32_t to) {
  if (!repeats || marking || to <= from || to >= repeats->marked.load(std::memory_order_acquire)) return false;
  for (std::uint32_t i = from + 1; i <= to; ++i) {
    if (!(repeats->bits[i / 8].load(std::memory_order_relaxed) >> (i % 8) & 1)) return false;
  }
  return true;
}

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
  if (marking) mark_repeat(frame);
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
  if (shown && kept_valid && repeats_between(kept_index, pending.index)) {
    kept_index = pending.index;
  } else if (shown) {
    kept.resize(kYuvKeptBytes);
    std::ptrdiff_t pitch = 0;
    const std::uint8_t* pixels = picture_pixels(pitch);
    if (yuv_convert_changes(pixels, pitch, kept.data(), kept_valid ? yuv_current : nullptr, out)) yuv_current = out;
    kept_valid = true;
    kept_index = pending.index;
  } else {
    yuv_black(out);
    yuv_current = out;
  }
  yuv_ready = true;
  return yuv_current;
}

bool picture_share_repeats() {
  void* block = mmap(nullptr, sizeof(Repeats), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return false;
  repeats = new (block) Repeats{};
  marking = true;
  return true;
}

void picture_became_worker() {
  marking = false;
  last_bytes.clear();
  last_bytes.shrink_to_fit();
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
