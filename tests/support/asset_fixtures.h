// Asset files made in code for tests: archives, BMP pictures, glyph-rectangle
// files and JPEG pictures (written with libjpeg's own compressor).
//
// Every maker returns the file's bytes; write them with write_file (fixtures.h).
// Nothing here reads a file from elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "base/types.h"
#include "support/fixtures.h"

// ---------------------------------------------------------------------------
// Pictures in memory

// A picture as the loaders deliver it: rows top to bottom, 0x00RRGGBB pixels.
struct TestImage {
  int width = 0;
  int height = 0;
  std::vector<Pixel> pixels;  // width * height, pixel (x, y) at y * width + x

  Pixel at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A pixel block a loader returned (freed with the object) and the size it reported;
// -7 marks a size the loader did not store.
struct LoadedPicture {
  Pixel* pixels = nullptr;
  std::int32_t width = -7, height = -7;
  ~LoadedPicture() { std::free(pixels); }
  TestImage image() const {
    return TestImage{width, height,
                     std::vector<Pixel>(pixels, pixels + static_cast<std::size_t>(width) * height)};
  }
};

// A smooth colour pattern (gradients plus a few soft blobs, different in every
// channel, depending on seed) that survives JPEG compression well, so decoded
// pixels stay close to it. Top byte 0.
TestImage pattern_image(int width, int height, unsigned seed = 1);

// Every pixel the same colour.
TestImage solid_image(int width, int height, Pixel colour);

// Largest difference of any colour byte between two pictures of the same size
// (256 when the sizes differ).
int max_channel_difference(const TestImage& a, const TestImage& b);

// How many file descriptors the process has open (from /proc/self/fd): a reader
// that closes its stream on every path leaves it as it found it.
int open_descriptor_count();

// Everything left in a stream from its position to its end.
Bytes read_rest(std::FILE* stream);

// ---------------------------------------------------------------------------
// The asset archive "stuff.dat"

struct ArchiveFile {
  std::string name;  // up to 23 bytes; longer names are cut to a 24-byte field with no NUL
  Bytes data;
};

// A well-formed archive: "DATA", the count, the directory in the given order, then
// each file's data in the same order, touching; then `trailer` (bytes no entry covers).
Bytes make_archive(const std::vector<ArchiveFile>& files, const Bytes& trailer = {});

// Where make_archive put file i's data (for tests that read past an entry).
std::uint32_t archive_data_offset(const std::vector<ArchiveFile>& files, std::size_t index);

// Pieces for damaged archives.
// The 8-byte header: magic (its first 4 bytes, NUL-padded), then the entry count.
void put_archive_header(Bytes& out, std::uint32_t count, const std::string& magic = "DATA");
// One 32-byte entry. The name field holds `name` padded with NULs to 24 bytes; a
// name of 24 bytes or more fills the field with its first 24 bytes and no NUL.
void put_archive_entry(Bytes& out, const std::string& name, std::uint32_t offset,
                       std::uint32_t size);

// ---------------------------------------------------------------------------
// BMP pictures, in the layout the font reader takes: a 14-byte file header, a
// 40-byte info header, for 8 bits a 256-entry palette, then the rows bottom-up,
// each padded to a multiple of 4 bytes.

// Offsets of the header fields that tests overwrite to make damaged files.
constexpr std::size_t kBmpWidthOffset = 18;
constexpr std::size_t kBmpHeightOffset = 22;
constexpr std::size_t kBmpBitCountOffset = 28;
constexpr std::size_t kBmpCompressionOffset = 30;
constexpr std::size_t kBmpHeaderSize = 54;
constexpr std::size_t kBmpPaletteSize = 1024;

// 24 bits: blue, green, red per pixel.
Bytes make_bmp24(const TestImage& image);
// 8 bits with the given palette (0x00RRGGBB, up to 256 entries, the rest black) and
// one index per pixel, rows top to bottom.
Bytes make_bmp8(int width, int height, const std::vector<std::uint8_t>& indices,
                const std::vector<Pixel>& palette);
// 8 bits from a picture of at most 256 colours (the palette is built from the
// colours in order of first appearance); throws when there are more.
Bytes make_bmp8(const TestImage& image);

// Overwrites a little-endian 16- or 32-bit field of a file made above.
void patch_u16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void patch_u32(Bytes& bytes, std::size_t offset, std::uint32_t value);

// ---------------------------------------------------------------------------
// Glyph-rectangle files: a 16-byte header, then 96 records of left, top, right,
// bottom (signed 32-bit, little-endian) for the codes 32..127: 1552 bytes.

using GlyphRects = std::array<GlyphRect, 96>;

Bytes make_glyph_file(const GlyphRects& rects);

// A plain table: every glyph `advance` wide and `height` high, laid out in rows of
// 16 glyphs in a 256-pixel-wide image, entry i at column (i % 16) * advance, row
// (i / 16) * height.
GlyphRects grid_glyph_rects(int advance, int height);

// ---------------------------------------------------------------------------
// JPEG pictures

enum class JpegColour {
  kRgb,        // three components, stored as YCbCr (the usual colour JPEG)
  kGrey,       // one component: each pixel's green byte
  kCmyk,       // four components with an Adobe marker: C = 255 - R, M = 255 - G, Y = 255 - B, K = 0
};

enum class JpegSampling { k444, k422, k420 };

struct JpegOptions {
  JpegColour colour = JpegColour::kRgb;
  JpegSampling sampling = JpegSampling::k420;  // chroma subsampling for kRgb
  bool progressive = false;
  int restart_interval = 0;  // in MCUs; 0 for none
  int quality = 95;
};

Bytes make_jpeg(const TestImage& image, const JpegOptions& options = {});

// An abbreviated stream holding only tables (quantisation and Huffman), no image.
Bytes make_jpeg_tables_only();

// Decodes with libjpeg's defaults from memory, as a reference for what a loader
// should deliver: three components as R, G, B, one component as grey.
TestImage decode_jpeg_reference(const Bytes& jpeg);
