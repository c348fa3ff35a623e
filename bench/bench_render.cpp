// show-render's own per-frame step: a presented 32-bit frame converted to the
// encoder's yuv420p, by every kernel set, beside memcpy of the frame's bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "yuv.h"

namespace {

// Times the conversion of one random 32-bit frame to yuv420p through the public yuv_convert and
// through each kernel set, with a memcpy of the same frame as the baseline. Each benchmark builds
// its own Frame before its loop; the kernel sets are registered during static initialisation,
// ahead of main.
constexpr std::size_t kPixels = std::size_t{kYuvWidth} * kYuvHeight;

struct Frame {
  Frame() : pixels(kPixels), yuv(kYuvFrameBytes) {
    std::mt19937 rng(11);
    for (std::uint32_t& p : pixels) p = rng() & 0x00FFFFFFu;
  }
  // The converters take bytes, so the stride passed with this pointer is kYuvWidth * 4, not a
  // pixel count.
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(pixels.data()); }
  std::vector<std::uint32_t> pixels;
  std::vector<std::uint8_t> yuv;
};

void BM_yuv(benchmark::State& state, YuvConverter convert) {
  Frame f;
  for (auto _ : state) {
    convert(f.bytes(), kYuvWidth * 4, f.yuv.data());
    benchmark::ClobberMemory();
  }
}

void BM_yuv_active(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    yuv_convert(f.bytes(), kYuvWidth * 4, f.yuv.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_yuv_active)->Name("render_yuv/ours");

void BM_render_memcpy(benchmark::State& state) {
  Frame f;
  // The vector zeroes its storage, so its pages are touched before timing starts.
  std::vector<std::uint8_t> copy(kPixels * 4);
  for (auto _ : state) {
    std::memcpy(copy.data(), f.bytes(), copy.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_render_memcpy)->Name("render_yuv/memcpy");

const int kRegistered = [] {
  int count = 0;
  const YuvKernels* sets = yuv_kernel_sets(&count);
  for (int i = 0; i < count; ++i) {
    benchmark::RegisterBenchmark((std::string("sets/render_yuv/") + sets[i].name).c_str(), BM_yuv, sets[i].frame);
  }
  return count;
}();

}  // namespace

BENCHMARK_MAIN();
