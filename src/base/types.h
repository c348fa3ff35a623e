// Shared pixel and glyph types.
#pragma once

#include <cstdint>

// 0x00RRGGBB; in memory blue, green, red and a top byte without colour.
using Pixel = std::uint32_t;

// A character's rectangle in the font image; right and bottom lie one past it.
struct GlyphRect {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};

constexpr int kFrameWidth = 800;
constexpr int kFrameHeight = 600;
constexpr int kBandTop = 128;
constexpr int kBandRows = 344;

// Writes count pixels of 0x00RRGGBB into one screen row in the screen's format.
using PixelConverter = void (*)(const Pixel* source, void* destination, std::uint32_t count);
