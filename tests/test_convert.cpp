// The four pixel converters: known pixel values in every format, and every SIMD set
// held to the scalar reference on random rows, with nothing written past the row.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "picture/convert.h"
#include "picture/kernels.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<ConvertKernels> all_sets() {
  int count = 0;
  const ConvertKernels* sets = convert_kernel_sets(&count);
  return {sets, sets + count};
}

struct Format {
  const char* name;
  int bytes;
  PixelConverter ConvertKernels::*kernel;
  PixelConverter public_converter;
};

const Format kFormats[] = {
    {"32", 4, &ConvertKernels::row_32, convert_row_32},
    {"24", 3, &ConvertKernels::row_24, convert_row_24},
    {"565", 2, &ConvertKernels::row_565, convert_row_565},
    {"555", 2, &ConvertKernels::row_555, convert_row_555},
};

// Every converter to try: the public one and each set's, per format.
struct Converter {
  std::string name;
  PixelConverter run;
};

std::vector<Converter> converters_for(const Format& format) {
  std::vector<Converter> out{{std::string("public ") + format.name, format.public_converter}};
  for (const ConvertKernels& k : all_sets())
    out.push_back({std::string(k.name) + " " + format.name, k.*format.kernel});
  return out;
}

struct ValueCase {
  Pixel pixel;
  Bytes out32, out24, out565, out555;  // bytes in memory order
};

const ValueCase kValueCases[] = {
    {0x00FFFFFF, {0xFF, 0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0x7F}},
    {0x00123456, {0x56, 0x34, 0x12, 0x00}, {0x56, 0x34, 0x12}, {0xAA, 0x11}, {0xCA, 0x08}},
    {0x00070307, {0x07, 0x03, 0x07, 0x00}, {0x07, 0x03, 0x07}, {0x00, 0x00}, {0x00, 0x00}},
    // The top byte is copied by the 32-bit format and dropped by the others.
    {0xAB000000, {0x00, 0x00, 0x00, 0xAB}, {0x00, 0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00}},
    {0xFF800000, {0x00, 0x00, 0x80, 0xFF}, {0x00, 0x00, 0x80}, {0x00, 0x80}, {0x00, 0x40}},
    {0x00000400, {0x00, 0x04, 0x00, 0x00}, {0x00, 0x04, 0x00}, {0x20, 0x00}, {0x00, 0x00}},
};

TEST(ConvertValues, KnownPixelsInEveryFormat) {
  for (const ValueCase& c : kValueCases) {
    const Bytes* want[] = {&c.out32, &c.out24, &c.out565, &c.out555};
    for (int f = 0; f < 4; ++f) {
      for (const Converter& conv : converters_for(kFormats[f])) {
        SCOPED_TRACE(conv.name + " of pixel " + std::to_string(c.pixel));
        // A row long enough for the vector body and a ragged end, all one pixel.
        constexpr std::uint32_t kCount = 37;
        const std::vector<Pixel> row(kCount, c.pixel);
        Bytes out(kCount * kFormats[f].bytes + 8, 0xA5);
        conv.run(row.data(), out.data(), kCount);
        for (std::uint32_t i = 0; i < kCount; ++i)
          ASSERT_EQ(Bytes(out.begin() + i * kFormats[f].bytes,
                          out.begin() + (i + 1) * kFormats[f].bytes),
                    *want[f])
              << "pixel " << i;
        for (std::size_t i = kCount * kFormats[f].bytes; i < out.size(); ++i)
          ASSERT_EQ(out[i], 0xA5) << "written past the row at byte " << i;
      }
    }
  }
}

TEST(ConvertKernelSets, EveryConverterMatchesTheReference) {
  std::mt19937 rng(5);
  std::vector<std::uint32_t> counts;
  for (std::uint32_t n = 0; n <= 67; ++n) counts.push_back(n);
  counts.insert(counts.end(), {127, 128, 129, 800, 1023});
  for (const Format& format : kFormats) {
    const PixelConverter reference = kConvertKernelsScalar.*format.kernel;
    for (const Converter& conv : converters_for(format)) {
      SCOPED_TRACE(conv.name);
      for (std::uint32_t n : counts) {
        for (int trial = 0; trial < 4; ++trial) {
          // Random pixels, top byte included, read from and written to every alignment.
          std::vector<Pixel> source(n + 4);
          for (Pixel& p : source) p = rng();
          const std::size_t source_offset = rng() % 4, out_offset = rng() % 32;
          Bytes want(n * format.bytes + 64);
          for (auto& b : want) b = static_cast<std::uint8_t>(rng());
          Bytes got = want;
          reference(source.data() + source_offset, want.data() + out_offset, n);
          conv.run(source.data() + source_offset, got.data() + out_offset, n);
          ASSERT_EQ(got, want) << "count " << n << " offsets " << source_offset << "/"
                               << out_offset;
        }
      }
    }
  }
}

// Decoded rows in: every set's R, G, B reader against the reference, on random
// bytes at every alignment, reading nothing past the row (the row ends the buffer)
// and writing nothing past its pixels.
TEST(ConvertKernelSets, EveryRgbReaderMatchesTheReference) {
  const std::uint8_t known[] = {0x12, 0x34, 0x56, 0xFF, 0x00, 0x80};
  Pixel pixels[2] = {};
  kConvertKernelsScalar.rgb_in(known, pixels, 2);
  EXPECT_EQ(pixels[0], 0x00123456u);
  EXPECT_EQ(pixels[1], 0x00FF0080u);

  std::mt19937 rng(7);
  std::vector<std::uint32_t> counts;
  for (std::uint32_t n = 0; n <= 40; ++n) counts.push_back(n);
  counts.insert(counts.end(), {127, 128, 129, 800, 1023});
  std::vector<std::pair<std::string, decltype(ConvertKernels::rgb_in)>> readers = {
      {"public", convert_rgb_in}};
  for (const ConvertKernels& k : all_sets()) readers.push_back({k.name, k.rgb_in});
  for (const auto& [name, reader] : readers) {
    SCOPED_TRACE(name);
    for (std::uint32_t n : counts) {
      for (std::size_t offset = 0; offset < 4; ++offset) {
        // Exactly the row's bytes after the offset, so a read past it is ASan's to see.
        std::vector<std::uint8_t> row(offset + 3 * std::size_t{n});
        for (auto& b : row) b = static_cast<std::uint8_t>(rng());
        std::vector<Pixel> want(n + 8), got(n + 8);
        for (Pixel& p : want) p = rng();
        got = want;
        kConvertKernelsScalar.rgb_in(row.data() + offset, want.data(), n);
        reader(row.data() + offset, got.data(), n);
        ASSERT_EQ(got, want) << "count " << n << " offset " << offset;
      }
    }
  }
}

}  // namespace
