// JPEG pictures: decoded through the stream open_asset hands out.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>

#include "assets/archive.h"
#include "assets/jpeg.h"
#include "base/reason.h"
#include "frame/frame.h"
#include "support/asset_fixtures.h"
#include "support/fixtures.h"

namespace {

using Decoded = LoadedPicture;

// Decodes the asset through open_asset and checks that the stream was closed.
void decode(const char* name, Decoded& out) {
  const int descriptors = open_descriptor_count();
  out.pixels = load_jpeg_picture(open_asset(name), &out.width, &out.height);
  EXPECT_EQ(open_descriptor_count(), descriptors) << "the stream was left open";
}

bool has_marker(const Bytes& jpeg, std::uint8_t first, std::uint8_t last) {
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= first && jpeg[i + 1] <= last) return true;
  return false;
}

struct Kind {
  const char* name;
  int width, height;
  JpegOptions options;
  int tolerance;  // largest colour difference from the source picture
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class JpegKinds : public ::testing::TestWithParam<Kind> {};

// The loader gives what libjpeg decodes, sample for sample, as 0x00RRGGBB words at
// y * width + x; and that is close to the picture that was compressed (so red and
// blue have not changed places).
TEST_P(JpegKinds, DecodesToPixels) {
  const Kind& k = GetParam();
  const TestImage source = pattern_image(k.width, k.height, 3);
  const Bytes jpeg = make_jpeg(source, k.options);
  ASSERT_EQ(has_marker(jpeg, 0xC2, 0xC2), k.options.progressive) << "the wrong coding process";
  ASSERT_EQ(has_marker(jpeg, 0xD0, 0xD7), k.options.restart_interval != 0) << "restart markers";
  TempDir dir;
  write_file("data/pic.jpg", jpeg);
  Decoded got;
  decode("pic.jpg", got);
  ASSERT_NE(got.pixels, nullptr);
  ASSERT_EQ(got.width, k.width);
  ASSERT_EQ(got.height, k.height);
  const TestImage image = got.image();
  EXPECT_EQ(image.pixels, decode_jpeg_reference(jpeg).pixels);
  EXPECT_TRUE(std::all_of(image.pixels.begin(), image.pixels.end(),
                          [](Pixel p) { return (p >> 24) == 0; }));
  TestImage want = source;
  if (k.options.colour == JpegColour::kGrey)
    for (Pixel& p : want.pixels) p = ((p >> 8) & 0xFF) * 0x010101u;
  EXPECT_LE(max_channel_difference(image, want), k.tolerance);
}

JpegOptions options(JpegSampling sampling, bool progressive = false, int restart = 0,
                    JpegColour colour = JpegColour::kRgb) {
  JpegOptions o;
  o.sampling = sampling;
  o.progressive = progressive;
  o.restart_interval = restart;
  o.colour = colour;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JpegKinds,
    ::testing::Values(
        Kind{"baseline_420_800x600", 800, 600, options(JpegSampling::k420), 12},
        Kind{"baseline_444", 37, 21, options(JpegSampling::k444), 12},
        Kind{"baseline_422", 37, 21, options(JpegSampling::k422), 12},
        Kind{"baseline_420_odd", 33, 17, options(JpegSampling::k420), 16},
        Kind{"progressive_420", 128, 128, options(JpegSampling::k420, true), 12},
        Kind{"progressive_444", 35, 19, options(JpegSampling::k444, true), 12},
        Kind{"restart_every_mcu", 61, 29, options(JpegSampling::k420, false, 1), 16},
        Kind{"restart_every_3_progressive", 61, 29, options(JpegSampling::k444, true, 3), 12},
        Kind{"greyscale", 41, 23, options(JpegSampling::k444, false, 0, JpegColour::kGrey), 8},
        Kind{"one_pixel", 1, 1, options(JpegSampling::k420), 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Jpeg, CmykIsRefused) {
  JpegOptions o;
  o.colour = JpegColour::kCmyk;
  TempDir dir;
  write_file("data/cmyk.jpg", make_jpeg(pattern_image(16, 16), o));
  reason_clear();
  Decoded got;
  decode("cmyk.jpg", got);
  EXPECT_EQ(got.pixels, nullptr);
  EXPECT_EQ(got.width, -7);
  EXPECT_EQ(got.height, -7);
  EXPECT_NE(std::string(reason_get()).find("a CMYK JPEG (4 colour components"), std::string::npos) << reason_get();
  // With the way out: the same words reach the show's line and stuffpack check.
  EXPECT_NE(std::string(reason_get()).find("convert IN.jpg -colorspace sRGB OUT.jpg"), std::string::npos)
      << reason_get();
}

// Cut inside the scan data, the picture still comes back at full size (libjpeg fills
// the rest after a warning); its first rows are decoded as in the whole picture.
TEST(Jpeg, StreamCutInsideTheScanStillGivesAFullPicture) {
  const TestImage source = pattern_image(64, 64, 5);
  const Bytes whole = make_jpeg(source, options(JpegSampling::k444));
  const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 2 / 3));
  TempDir dir;
  write_file("data/cut.jpg", cut);
  Decoded got;
  decode("cut.jpg", got);
  ASSERT_NE(got.pixels, nullptr);
  ASSERT_EQ(got.width, 64);
  ASSERT_EQ(got.height, 64);
  const TestImage reference = decode_jpeg_reference(whole);
  EXPECT_TRUE(std::equal(reference.pixels.begin(), reference.pixels.begin() + 64 * 8, got.pixels));
}

// In the archive the stream runs on past the picture's entry; decoding stops at its
// end-of-image marker whatever follows.
TEST(Jpeg, DecodesFromInsideTheArchive) {
  const Bytes jpeg = make_jpeg(pattern_image(24, 16, 2));
  TempDir dir;
  write_file("stuff.dat", make_archive({{"a", Bytes(7, 0xFF)}, {"kobu.jpg", jpeg},
                                        {"b", make_jpeg(solid_image(8, 8, 0xFF0000))}},
                                       Bytes(50, 0xD9)));
  Decoded got;
  decode("KOBU.JPG", got);
  ASSERT_NE(got.pixels, nullptr);
  EXPECT_EQ(got.image().pixels, decode_jpeg_reference(jpeg).pixels);
}

TEST(Jpeg, NoStreamAndNoRequests) {
  std::int32_t width = -7, height = -7;
  EXPECT_EQ(load_jpeg_picture(nullptr, &width, &height), nullptr);
  EXPECT_EQ(width, -7);
  EXPECT_EQ(height, -7);

  TempDir dir;
  write_file("data/p.jpg", make_jpeg(solid_image(9, 5, 0x00FF00)));
  Pixel* pixels = load_jpeg_picture(open_asset("p.jpg"), nullptr, nullptr);
  ASSERT_NE(pixels, nullptr);
  std::free(pixels);
}

// ---------------------------------------------------------------------------
// A file libjpeg gives up on: the reader returns null with libjpeg's message as the
// reason, having closed the stream and freed what it took; the process goes on.

struct FatalCase {
  const char* name;
  Bytes file;
  const char* reason;  // exactly; null: any reason at all
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class JpegFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(JpegFatal, ReturnsNullWithLibjpegsReason) {
  const FatalCase& c = GetParam();
  TempDir dir;
  write_file("data/bad.jpg", c.file);
  reason_set("earlier");
  Decoded got;
  decode("bad.jpg", got);
  EXPECT_EQ(got.pixels, nullptr);
  if (c.reason) {
    EXPECT_STREQ(reason_get(), c.reason);
  } else {
    EXPECT_STRNE(reason_get(), "");
    EXPECT_STRNE(reason_get(), "earlier");
  }
  // The reader is ready for the next picture.
  write_file("data/good.jpg", make_jpeg(solid_image(8, 8, 0x0000FF)));
  Decoded good;
  decode("good.jpg", good);
  EXPECT_NE(good.pixels, nullptr);
}

Bytes cut_after_headers() {
  const Bytes whole = make_jpeg(pattern_image(16, 16));
  // Up to and including the start-of-scan marker, but not its header.
  for (std::size_t i = 0; i + 1 < whole.size(); ++i)
    if (whole[i] == 0xFF && whole[i + 1] == 0xDA) return Bytes(whole.begin(), whole.begin() + static_cast<long>(i) + 3);
  return whole;
}

// A progressive picture whose first scan (DC of every component) claims AC
// coefficients too: the library refuses it inside jpeg_start_decompress, after the
// pixel block exists.
Bytes bad_progression() {
  Bytes jpeg = make_jpeg(pattern_image(16, 16), options(JpegSampling::k420, true));
  for (std::size_t i = 0; i + 4 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      const std::size_t ns = jpeg[i + 4];
      jpeg.at(i + 5 + 2 * ns + 1) = 5;  // Se of a DC scan must be 0
      break;
    }
  }
  return jpeg;
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, JpegFatal,
    ::testing::Values(
        FatalCase{"empty", Bytes{}, "Empty input file"},
        FatalCase{"not_a_jpeg", Bytes{'B', 'M', 0, 0, 0, 0},
                  "this is a BMP image, not a JPEG (Not a JPEG file: starts with 0x42 0x4d)"},
        FatalCase{"of_no_kind_known", Bytes{'h', 'e', 'l', 'l', 'o'},
                  "Not a JPEG file: starts with 0x68 0x65"},
        FatalCase{"tables_only", make_jpeg_tables_only(), "JPEG datastream contains no image"},
        FatalCase{"bad_progression", bad_progression(),
                  "Invalid progressive parameters Ss=0 Se=5 Ah=0 Al=1"},
        FatalCase{"cut_inside_the_scan_header", cut_after_headers(), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A picture whose header claims more rows than its data holds (a truncated file that
// claims 800 x 65500, say) is decoded only as far as the rows kept, and only those
// get memory.
Bytes claiming_rows(const Bytes& jpeg, std::uint16_t rows) {
  Bytes claimed = jpeg;
  for (std::size_t i = 0; i + 8 < claimed.size(); ++i) {
    if (claimed[i] == 0xFF && (claimed[i + 1] == 0xC0 || claimed[i + 1] == 0xC2)) {
      claimed[i + 5] = static_cast<std::uint8_t>(rows >> 8);
      claimed[i + 6] = static_cast<std::uint8_t>(rows);
      break;
    }
  }
  return claimed;
}

std::size_t block_size(Pixel* block) {
#ifdef _WIN32
  return _msize(block);
#else
  return malloc_usable_size(block);
#endif
}

TEST(Jpeg, OnlyTheRowsKeptAreDecodedAndGivenMemory) {
  const Bytes whole = make_jpeg(pattern_image(800, 400, 7), options(JpegSampling::k420));
  TempDir dir;
  write_file("data/tall.jpg", claiming_rows(whole, 65500));
  jpeg_set_row_limit(344);
  Decoded got;
  decode("tall.jpg", got);
  jpeg_set_row_limit(0);
  ASSERT_NE(got.pixels, nullptr) << reason_get();
  EXPECT_EQ(got.width, 800);
  EXPECT_EQ(got.height, 65500);  // the header's, as the size check sees it
  EXPECT_LT(block_size(got.pixels), std::size_t{800} * 345 * sizeof(Pixel));
  const TestImage reference = decode_jpeg_reference(whole);
  EXPECT_TRUE(std::equal(reference.pixels.begin(), reference.pixels.begin() + 800 * 344, got.pixels));

  // A limit past the picture's rows keeps them all.
  write_file("data/short.jpg", whole);
  jpeg_set_row_limit(1000);
  Decoded all;
  decode("short.jpg", all);
  jpeg_set_row_limit(0);
  ASSERT_NE(all.pixels, nullptr);
  EXPECT_EQ(all.image().pixels, reference.pixels);
}

// A picture in several scans is held whole inside libjpeg before its first row comes
// out; one that claims a huge size is refused rather than given the memory.
TEST(Jpeg, AProgressivePictureClaimingAHugeSizeIsRefused) {
  const Bytes whole = make_jpeg(pattern_image(800, 64, 7), options(JpegSampling::k444, true));
  TempDir dir;
  write_file("data/tall.jpg", claiming_rows(whole, 65500));
  jpeg_set_row_limit(344);
  Decoded got;
  decode("tall.jpg", got);
  jpeg_set_row_limit(0);
  EXPECT_EQ(got.pixels, nullptr);
  EXPECT_STREQ(reason_get(), "a picture coded in several scans that needs more than 48 MB to decode");
}

}  // namespace
