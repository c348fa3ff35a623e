// show-render's own per-frame step: a presented 32-bit frame expanded into 8-bit
// RGB for the PNGs and the video, beside memcpy of the RGB bytes and beside our
// 24-bit converter (the same bytes in blue, green, red order).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "picture/convert.h"
#include "render.h"

namespace {

constexpr int kWidth = 800, kHeight = 600;
constexpr std::size_t kRgbBytes = std::size_t{kWidth} * kHeight * 3;

struct Frame {
  Frame() : pixels(std::size_t{kWidth} * kHeight), rgb(kRgbBytes) {
    std::mt19937 rng(11);
    for (Pixel& p : pixels) p = rng() & 0x00FFFFFFu;
    frame.bits = 32;
    frame.red_mask = 0x00FF0000;
    frame.green_mask = 0x0000FF00;
    frame.blue_mask = 0x000000FF;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.pitch = kWidth * 4;
    frame.bytes = reinterpret_cast<const std::uint8_t*>(pixels.data());
  }
  std::vector<Pixel> pixels;
  std::vector<std::uint8_t> rgb;
  VirtualFrame frame{};
};

void BM_render_expand(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    render_expand(f.frame, f.rgb.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_render_expand)->Name("render_expand_32/ours");

void BM_render_convert_24(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    for (int row = 0; row < kHeight; ++row) {
      convert_row_24(f.pixels.data() + row * kWidth, f.rgb.data() + std::size_t{3} * kWidth * row,
                     kWidth);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_render_convert_24)->Name("render_expand_32/convert_24");

void BM_render_memcpy(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    std::memcpy(f.rgb.data(), f.pixels.data(), kRgbBytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_render_memcpy)->Name("render_expand_32/memcpy");

}  // namespace

BENCHMARK_MAIN();
