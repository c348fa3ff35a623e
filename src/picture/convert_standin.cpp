// Plain converters that keep the display working until the tuned ones are in the
// build. Weak, so the real definitions take over without a clash.
#include <cstring>

#include "picture/convert.h"

__attribute__((weak)) void convert_row_32(const Pixel* source, void* destination,
                                          std::uint32_t count) {
  // The word copy gives blue, green, red, top byte only on a little-endian host. The test keeps
  // memcpy from being called for an empty row, where its pointers might not be valid.
  if (count) std::memcpy(destination, source, std::size_t{count} * 4);
}

// Drops the top byte and packs pixels three bytes apart: 0x00123456 is stored as 56 34 12.
__attribute__((weak)) void convert_row_24(const Pixel* source, void* destination,
                                          std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(destination);
  for (std::uint32_t i = 0; i < count; ++i) {
    Pixel p = source[i];
    out[0] = static_cast<std::uint8_t>(p);
    out[1] = static_cast<std::uint8_t>(p >> 8);
    out[2] = static_cast<std::uint8_t>(p >> 16);
    out += 3;
  }
}

namespace {
// Writing single bytes fixes the order as low byte first and lets out be at an odd address.
void store_word(std::uint8_t* out, std::uint32_t word) {
  out[0] = static_cast<std::uint8_t>(word);
  out[1] = static_cast<std::uint8_t>(word >> 8);
}
}  // namespace

__attribute__((weak)) void convert_row_565(const Pixel* source, void* destination,
                                           std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(destination);
  for (std::uint32_t i = 0; i < count; ++i, out += 2) {
    Pixel p = source[i];
    // Pure red, 0x00FF0000, becomes 0xF800 and is stored as 00 F8.
    store_word(out, ((p & 0x00F80000) >> 8) | ((p & 0x0000FC00) >> 5) | ((p & 0x000000F8) >> 3));
  }
}

__attribute__((weak)) void convert_row_555(const Pixel* source, void* destination,
                                           std::uint32_t count) {
  auto* out = static_cast<std::uint8_t*>(destination);
  for (std::uint32_t i = 0; i < count; ++i, out += 2) {
    Pixel p = source[i];
    // White, 0x00FFFFFF, becomes 0x7C00 | 0x03E0 | 0x001F = 0x7FFF; the top bit is never set.
    store_word(out, ((p & 0x00F80000) >> 9) | ((p & 0x0000F800) >> 6) | ((p & 0x000000F8) >> 3));
  }
}
