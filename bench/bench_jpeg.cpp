// load_jpeg_picture against a plain libjpeg decode of the same file into one
// throw-away row: what our conversion into 0x00RRGGBB pixels costs on top.
// The file is the first argument left after Google Benchmark's own (the demo
// background); without one, a band-sized picture is made here.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "assets/jpeg.h"

namespace {

std::vector<unsigned char> jpeg_file;

std::vector<unsigned char> make_picture() {
  const int width = 800, height = 344;
  std::vector<unsigned char> rgb(std::size_t{width} * height * 3);
  std::mt19937 rng(9);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / width);
      p[1] = static_cast<unsigned char>(y * 255 / height);
      p[2] = static_cast<unsigned char>(rng() & 0x3F);
    }
  }
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &rgb[std::size_t{cinfo.next_scanline} * width * 3];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<unsigned char> bytes(out, out + size);
  std::free(out);
  return bytes;
}

std::FILE* open_file() { return fmemopen(jpeg_file.data(), jpeg_file.size(), "rb"); }

void BM_load_jpeg_picture(benchmark::State& state) {
  for (auto _ : state) {
    std::int32_t width = 0, height = 0;
    Pixel* picture = load_jpeg_picture(open_file(), &width, &height);
    if (!picture) {
      state.SkipWithError("load_jpeg_picture failed");
      return;
    }
    benchmark::DoNotOptimize(picture);
    std::free(picture);
  }
}
BENCHMARK(BM_load_jpeg_picture)->Name("load_jpeg/ours");

// The library's defaults, one row per call into a throw-away row: the image
// pool's (aligned, so the library may write it with non-temporal stores), or a
// row 4 bytes off that alignment, as our loader uses.
void plain_decode(benchmark::State& state, bool skewed) {
  for (auto _ : state) {
    std::FILE* file = open_file();
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    JSAMPARRAY pool_row = (*cinfo.mem->alloc_sarray)(
        reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
        cinfo.output_width * cinfo.output_components + 32, 1);
    JSAMPROW skewed_row = pool_row[0] + 4;
    JSAMPARRAY row = skewed ? &skewed_row : pool_row;
    while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, row, 1);
    benchmark::DoNotOptimize(row[0][0]);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
  }
}
void BM_plain_decode(benchmark::State& state) { plain_decode(state, false); }
BENCHMARK(BM_plain_decode)->Name("load_jpeg/plain_decode");
void BM_plain_decode_skewed(benchmark::State& state) { plain_decode(state, true); }
BENCHMARK(BM_plain_decode_skewed)->Name("load_jpeg_skewed/plain_decode");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) {
    std::FILE* file = std::fopen(argv[1], "rb");
    if (!file) {
      std::fprintf(stderr, "bench_jpeg: cannot open %s\n", argv[1]);
      return 1;
    }
    int c;
    while ((c = std::fgetc(file)) != EOF) jpeg_file.push_back(static_cast<unsigned char>(c));
    std::fclose(file);
  } else {
    jpeg_file = make_picture();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
