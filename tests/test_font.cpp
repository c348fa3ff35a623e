// The font image (BMP), the glyph rectangles and the results text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "assets/archive.h"
#include "assets/font.h"
#include "base/reason.h"
#include "support/asset_fixtures.h"
#include "support/fixtures.h"

namespace {

// Every pixel different, in every channel, so a misplaced row or column shows.
TestImage distinct_image(int width, int height) {
  TestImage image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The row-major number of the pixel drives all three channels at different steps: pixel 0 is
      // 0x1080F0 and pixel 1 is 0x1183EB. The masks wrap each channel within its byte, as when
      // blue passes below zero at pixel 49 and becomes 0xFB. The top byte stays 0, as the loader
      // leaves it.
      const Pixel i = static_cast<Pixel>(y * width + x);
      image.pixels.push_back((((0x10 + i) & 0xFF) << 16) | (((0x80 + 3 * i) & 0xFF) << 8) |
                             ((0xF0 - 5 * i) & 0xFF));
    }
  }
  return image;
}

using Loaded = LoadedPicture;

// Loads data/<name> through open_asset and load_bmp_picture, and checks that the
// reader closed its stream.
void load_bmp(const char* name, Loaded& out) {
  // Counted before the open, so the later comparison covers both the open and the close.
  // load_bmp_picture takes over the stream and has to close it.
  const int descriptors = open_descriptor_count();
  std::FILE* stream = open_asset(name);
  // A failed ASSERT leaves only this helper, so callers check out.pixels themselves before reading
  // it.
  ASSERT_NE(stream, nullptr);
  out.pixels = load_bmp_picture(stream, &out.width, &out.height);
  EXPECT_EQ(open_descriptor_count(), descriptors) << "the stream was left open";
}

// ---------------------------------------------------------------------------
// BMP

// Written byte by byte here, independent of the fixture writer: 3 x 2 pixels,
// 24 bits, rows of 9 bytes padded to 12, the bottom row first.
TEST(Bmp, HandMadeThreeByTwo) {
  // The 14 bytes of the file header stay zero, so the reader must manage without a signature or a
  // pixel offset. It takes the pixels as following the headers directly.
  Bytes file(14, 0);
  put_u32(file, 40);
  put_u32(file, 3);
  put_u32(file, 2);
  put_u16(file, 1);
  put_u16(file, 24);
  put_u32(file, 0);
  // Fills the rest of the 40-byte info header with zeros: 14 + 40 = 54, where the pixels of a
  // 24-bit file begin.
  file.resize(54, 0);
  // The last three bytes are padding with values of their own, so a reader that does not skip them
  // shifts the next row visibly.
  const std::uint8_t bottom[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA, 0xBB, 0xCC};
  const std::uint8_t top[12] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xAA, 0xBB, 0xCC};
  file.insert(file.end(), bottom, bottom + 12);
  file.insert(file.end(), top, top + 12);
  TempDir dir;
  write_file("data/p.bmp", file);
  Loaded got;
  load_bmp("p.bmp", got);
  ASSERT_NE(got.pixels, nullptr);
  EXPECT_EQ(got.width, 3);
  EXPECT_EQ(got.height, 2);
  // The file stores blue, green, red, so the bytes 0x10, 0x20, 0x30 become 0x302010. The top row
  // comes first here although it is stored last.
  const Pixel want[6] = {0x302010, 0x605040, 0x908070, 0x030201, 0x060504, 0x090807};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got.pixels[i], want[i]) << "pixel " << i;
}

struct BmpShape {
  int bits, width, height;
  // Rows are rounded up to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes and are stored
  // in 16, while 5 pixels at 8 bits are stored in 8.
  std::size_t row_bytes;  // in the file, padding included
};

// GoogleTest finds this by its name and argument type and uses it to print the parameter in
// failure messages.
void PrintTo(const BmpShape& s, std::ostream* os) {
  *os << s.bits << "-bit " << s.width << "x" << s.height;
}

class BmpRead : public ::testing::TestWithParam<BmpShape> {};

// Writes a known picture with the fixture writer, reads it back and compares all pixels. The size
// check comes first, so a writer that forgot the padding cannot agree with a reader that forgot it
// too.
TEST_P(BmpRead, GivesThePictureTopDown) {
  const BmpShape s = GetParam();
  const TestImage image = distinct_image(s.width, s.height);
  const Bytes file = s.bits == 24 ? make_bmp24(image) : make_bmp8(image);
  // The file has the row length of the format.
  ASSERT_EQ(file.size(), kBmpHeaderSize + (s.bits == 8 ? kBmpPaletteSize : 0) +
                             s.row_bytes * static_cast<std::size_t>(s.height));
  TempDir dir;
  write_file("data/p.bmp", file);
  Loaded got;
  load_bmp("p.bmp", got);
  ASSERT_NE(got.pixels, nullptr);
  EXPECT_EQ(got.width, s.width);
  EXPECT_EQ(got.height, s.height);
  EXPECT_EQ(got.image().pixels, image.pixels);
}

// The widths give rows with no padding and rows with 1 or 3 bytes of it, at both depths. The
// 256-wide picture adds a long row, 768 bytes, that needs none.
INSTANTIATE_TEST_SUITE_P(Shapes, BmpRead,
                         ::testing::Values(BmpShape{8, 3, 2, 4}, BmpShape{8, 4, 3, 4},
                                           BmpShape{8, 1, 4, 4}, BmpShape{8, 5, 2, 8},
                                           BmpShape{24, 3, 2, 12}, BmpShape{24, 4, 3, 12},
                                           BmpShape{24, 1, 3, 4}, BmpShape{24, 5, 2, 16},
                                           BmpShape{24, 256, 3, 768}),
                         [](const auto& info) {
                           // Builds names such as 24bit_5x2, since GoogleTest allows only letters,
                           // digits and underscores in them.
                           return std::to_string(info.param.bits) + "bit_" +
                                  std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

TEST(Bmp, PaletteGivesColourOnlyAndTheTopByteZero) {
  // Index 0 is used nowhere, index 255 at the top left; reserved bytes set to 0xFF.
  std::vector<Pixel> palette(256, 0);
  // Each index gets its own colour: 128 gives 0x810180. At 255 the product is 0x10100FD, which
  // spills into the top byte, so the expected value below is masked down to 0x0100FD.
  for (int i = 0; i < 256; ++i) palette[static_cast<std::size_t>(i)] = static_cast<Pixel>(i * 0x010203);
  const std::vector<std::uint8_t> indices = {255, 1, 2, 128, 7, 254};
  Bytes file = make_bmp8(3, 2, indices, palette);
  // A palette entry is 4 bytes, and the fourth is reserved. Setting it to 0xFF makes a loader that
  // copies the entry whole fail on the top byte.
  for (std::size_t i = 0; i < 256; ++i) file[kBmpHeaderSize + 4 * i + 3] = 0xFF;
  TempDir dir;
  write_file("data/p.bmp", file);
  Loaded got;
  load_bmp("p.bmp", got);
  ASSERT_NE(got.pixels, nullptr);
  for (std::size_t i = 0; i < indices.size(); ++i)
    EXPECT_EQ(got.pixels[i], (indices[i] * 0x010203u) & 0xFFFFFF) << "pixel " << i;
}

TEST(Bmp, ReadFromInsideTheArchiveLikeALooseFile) {
  const TestImage image = distinct_image(5, 3);
  const Bytes bmp8 = make_bmp8(image), bmp24 = make_bmp24(image);
  TempDir dir;
  // The picture is one entry among several, so the reader must work from where the stream stands
  // and may not seek to absolute positions as if the file began at 0.
  write_file("stuff.dat", make_archive({{"other", Bytes(13, 0x55)}, {"font.bmp", bmp24},
                                        {"f8.bmp", bmp8}},
                                       Bytes(100, 0x77)));
  for (const char* name : {"font.bmp", "f8.bmp"}) {
    SCOPED_TRACE(name);
    Loaded got;
    load_bmp(name, got);
    ASSERT_NE(got.pixels, nullptr);
    EXPECT_EQ(got.image().pixels, image.pixels);
  }
}

// Refused and damaged files: none, the stream closed, nothing stored through the
// size pointers, and a reason recorded.
TEST(Bmp, RefusedAndDamagedFilesFail) {
  const Bytes good24 = make_bmp24(distinct_image(3, 2));
  const Bytes good8 = make_bmp8(distinct_image(3, 2));
  // These helpers take the file by value, so each case damages its own copy and good24 and good8
  // stay intact.
  auto with_u16 = [](Bytes file, std::size_t offset, std::uint16_t value) {
    patch_u16(file, offset, value);
    return file;
  };
  auto with_u32 = [](Bytes file, std::size_t offset, std::uint32_t value) {
    patch_u32(file, offset, value);
    return file;
  };
  auto cut = [](Bytes file, std::size_t size) {
    file.resize(size);
    return file;
  };
  struct Case {
    const char* what;
    Bytes file;
    const char* reason;
  };
  // Cases start from a good file and break one thing, apart from 65536 x 65536, which needs both
  // sizes: that product is 2^32 and would wrap to 0 in 32 bits, so the size has to be checked
  // before it is used. The cut files end at different stages of the reading, down to a single
  // missing byte in the last row.
  const Case cases[] = {
      {"compression 1 (RLE8)", with_u32(good8, kBmpCompressionOffset, 1), "compression"},
      {"compression 3 (bit fields)", with_u32(good24, kBmpCompressionOffset, 3), "compression"},
      {"16 bits", with_u16(good24, kBmpBitCountOffset, 16), "unsupported BMP bit count 16"},
      {"32 bits", with_u16(good24, kBmpBitCountOffset, 32), "unsupported BMP bit count 32"},
      {"1 bit", with_u16(good8, kBmpBitCountOffset, 1), "bit count 1"},
      {"width 0", with_u32(good24, kBmpWidthOffset, 0), "not positive"},
      {"width -3", with_u32(good24, kBmpWidthOffset, static_cast<std::uint32_t>(-3)), "not positive"},
      {"height 0", with_u32(good24, kBmpHeightOffset, 0), "not positive"},
      {"height -2 (top-down)", with_u32(good24, kBmpHeightOffset, static_cast<std::uint32_t>(-2)),
       "not positive"},
      {"65536 x 65536", with_u32(with_u32(good24, kBmpWidthOffset, 65536), kBmpHeightOffset, 65536),
       "too large"},
      {"2^31 - 1 wide", with_u32(good8, kBmpWidthOffset, 0x7FFFFFFF), "too large"},
      {"empty", Bytes{}, "truncated BMP"},
      {"cut inside the info header", cut(good24, 30), "truncated BMP"},
      {"cut inside the palette", cut(good8, kBmpHeaderSize + 1000), "truncated BMP"},
      {"cut inside the first row", cut(good24, kBmpHeaderSize + 5), "truncated BMP"},
      {"last row one byte short", cut(good24, good24.size() - 1), "truncated BMP"},
      {"8 bits, last row one byte short", cut(good8, good8.size() - 1), "truncated BMP"},
      {"more rows said than stored", with_u32(good24, kBmpHeightOffset, 3), "truncated BMP"},
  };
  TempDir dir;
  const int descriptors = open_descriptor_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("data/p.bmp", c.file);
    reason_clear();
    // No valid picture has a size of -7, so any store through the pointers on a failed load shows
    // up.
    std::int32_t width = -7, height = -7;
    EXPECT_EQ(load_bmp_picture(open_asset("p.bmp"), &width, &height), nullptr);
    EXPECT_EQ(open_descriptor_count(), descriptors) << "the stream was left open";
    EXPECT_EQ(width, -7);
    EXPECT_EQ(height, -7);
    // The reason must name this case's own fault. A file refused for some other cause would return
    // null as well.
    EXPECT_NE(std::string(reason_get()).find(c.reason), std::string::npos) << reason_get();
  }
  // A stream that could not be opened may be passed straight in. The size pointers are null too,
  // so the loader has to return before it writes to them.
  EXPECT_EQ(load_bmp_picture(nullptr, nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Glyph rectangles

TEST(Glyphs, TableAndLineHeight) {
  GlyphRects rects = grid_glyph_rects(16, 20);
  // Entries start at the space character, so 'A' is entry 33. Its height, 42 - 10 = 32, differs
  // from the 20 of the other grid cells, so a line height of 32 can only come from this record.
  rects['A' - 32] = GlyphRect{100, 10, 117, 42};
  rects[0] = GlyphRect{-5, -70000, 2000000000, -1};  // signed values stay signed
  Bytes file = make_glyph_file(rects);
  file.insert(file.end(), 40, 0xFF);  // anything after the records is not read
  TempDir dir;
  write_file("stuff.dat", make_archive({{"x", Bytes(3, 1)}, {"font.bmp.fan", file}}));
  const int descriptors = open_descriptor_count();
  // The name is given in capitals while the archive entry is in small letters, so the lookup must
  // ignore case.
  ASSERT_NE(load_glyph_table("FONT.BMP.FAN"), 0);
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_EQ(line_height(), 32);
  for (int i = 0; i < kGlyphCount; ++i) {
    const GlyphRect& got = glyph_table()[i];
    const GlyphRect& want = rects[static_cast<std::size_t>(i)];
    EXPECT_TRUE(got.left == want.left && got.top == want.top && got.right == want.right &&
                got.bottom == want.bottom)
        << "entry " << i;
  }
}

// A file that cannot be read whole fails and leaves the table as it was.
TEST(Glyphs, ShortOrImpossibleFilesFailAndKeepTheTable) {
  TempDir dir;
  write_file("data/good.fan", make_glyph_file(grid_glyph_rects(8, 12)));
  // This good table, with cells 8 wide and 12 high, is what must survive each failed load below.
  ASSERT_NE(load_glyph_table("good.fan"), 0);
  ASSERT_EQ(line_height(), 12);

  const Bytes whole = make_glyph_file(grid_glyph_rects(10, 30));
  // A header of 16 bytes and 96 records of 16 bytes each: 16 + 96 * 16 = 1552.
  ASSERT_EQ(whole.size(), 1552u);
  GlyphRects wrapping = grid_glyph_rects(10, 30);
  // Bottom minus top is 0x7FFFFFFF + 2, which does not fit a signed 32-bit value, so the loader
  // has to notice this before it takes the difference as the line height.
  wrapping['A' - 32].top = -2;
  wrapping['A' - 32].bottom = 0x7FFFFFFF;
  struct Case {
    const char* what;
    Bytes file;
  };
  // The third file ends after 33 records, entries 0 to 32, just before the one for 'A'. The fourth
  // has 'A' complete and lacks only the final byte, so finding the line height is not enough to
  // accept a file.
  const Case cases[] = {
      {"empty", Bytes{}},
      {"header only", Bytes(whole.begin(), whole.begin() + 16)},
      {"without the record of 'A'", Bytes(whole.begin(), whole.begin() + 16 + 33 * 16)},
      {"one byte short", Bytes(whole.begin(), whole.end() - 1)},
      {"height of 'A' beyond 32 bits", make_glyph_file(wrapping)},
  };
  const int descriptors = open_descriptor_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("data/bad.fan", c.file);
    reason_clear();
    EXPECT_EQ(load_glyph_table("bad.fan"), 0);
    EXPECT_STRNE(reason_get(), "");
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(line_height(), 12);
    // The last entry sits in column 15 of the grid, so its right edge is 128 with the old 8-wide
    // cells and would be 160 with the 10-wide ones. Checking the end of the table as well as the
    // line height catches a partial overwrite.
    EXPECT_EQ(glyph_table()[95].right, 15 * 8 + 8);
  }
  EXPECT_EQ(load_glyph_table("missing.fan"), 0);
}

// ---------------------------------------------------------------------------
// Results text

struct TextCase {
  const char* what;
  std::string text;
  // The expected lines as C strings, without their LF and without the marker line.
  std::vector<std::string> lines;
};

std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

std::vector<std::string> numbered_lines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

std::string joined(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string out;
  for (const std::string& l : lines) out += l + end;
  return out;
}

// A read takes at most 59 bytes and stops after an LF, then its last byte is dropped, whatever it
// is. Normally that is the LF. In a line of 59 characters it is the last character, and the LF
// left behind is then read as an empty line of its own.
std::vector<TextCase> text_cases() {
  const std::string x58 = repeat('x', 58), y59 = repeat('y', 59);
  // The first read takes the 57 z, 'A' and 'B' and drops the 'B'. The second takes "C" and the LF,
  // and gives "C".
  const std::string z60 = repeat('z', 57) + "ABC";  // 'B' is the byte lost
  // The marker is tested after the last byte is dropped, on the first four characters "[EOF". So
  // "[EOF]" without an LF still ends the text, while "[EOF" without one is cut to "[EO" and
  // becomes a line. The cases holding a NUL pass their length, 12 and 9, because a string built
  // from the bare literal would stop at the NUL.
  return {
      {"two lines and the marker", "first line\nsecond\n[EOF]\nnot read\n", {"first line", "second"}},
      {"marker first", "[EOF]\nnever\n", {}},
      {"marker with more after it", "a\n[EOF] and more\nb\n", {"a"}},
      {"just the four characters", "a\n[EOF\nb\n", {"a"}},
      {"three characters do not end it", "[EO\n[EOF]\n", {"[EO"}},
      {"marker-like text later in a line", "x [EOF]\n[EOF]\n", {"x [EOF]"}},
      {"marker without LF", "a\n[EOF]", {"a"}},
      {"four characters without LF do not end it", "a\n[EOF", {"a", "[EO"}},
      {"CR LF ends keep the CR", "one\r\ntwo\r\n[EOF]\r\n", {"one\r", "two\r"}},
      {"58 characters arrive whole", x58 + "\n[EOF]\n", {x58}},
      {"59 characters: 58 and an empty line", y59 + "\n[EOF]\n", {repeat('y', 58), ""}},
      {"60 characters: the 59th is lost", z60 + "\n[EOF]\n", {repeat('z', 57) + "A", "C"}},
      {"empty lines count", "\n\n[EOF]\n", {"", ""}},
      {"1200 lines without a marker keep 1000", joined(numbered_lines(1200)), numbered_lines(1000)},
      {"1000 lines then the marker", joined(numbered_lines(1000)) + "[EOF]\n", numbered_lines(1000)},
      {"no marker: the end of the file ends it", "a\nb\n", {"a", "b"}},
      {"no marker, last line without LF loses its last byte", "a\nbc", {"a", "b"}},
      {"empty file", "", {}},
      {"a NUL ends its line's string", std::string("ab\0cd\n[EOF]\n", 12), {"ab"}},
      {"a NUL at a line's start", std::string("\0[EOF]\nz\n", 9), {"", "z"}},
  };
}

TEST(ResultsText, Cases) {
  TempDir dir;
  for (const TextCase& c : text_cases()) {
    SCOPED_TRACE(c.what);
    // The same file is rewritten for each case, and each load must replace the lines of the one
    // before, including when the new text has none.
    write_file("data/lmv26.txt", c.text);
    const int descriptors = open_descriptor_count();
    // An empty text is still a successful load with zero lines; only a file that cannot be opened
    // gives 0.
    ASSERT_NE(load_results_text("lmv26.txt"), 0);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    // Must hold before the loop, which indexes by the expected count.
    ASSERT_EQ(results_line_count(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const char* line = results_line(static_cast<std::uint32_t>(i));
      EXPECT_EQ(std::string(line), c.lines[i]) << "line " << i;
      EXPECT_LE(std::strlen(line), 58u);
    }
    // One past the last line gives an empty string, so a caller may ask for it without checking
    // the count first.
    EXPECT_STREQ(results_line(results_line_count()), "");
  }
}

TEST(ResultsText, FromTheArchiveAndMissing) {
  TempDir dir;
  write_file("stuff.dat", make_archive({{"lmv26.txt", Bytes{'h', 'i', '\n', '[', 'E', 'O', 'F', ']', '\n'}},
                                        {"next", Bytes{'n', 'o', '\n'}}}));
  // Asked for in capitals, found under its small-letter name. The entry listed after it must add
  // no line.
  ASSERT_NE(load_results_text("LMV26.TXT"), 0);
  ASSERT_EQ(results_line_count(), 1u);
  EXPECT_STREQ(results_line(0), "hi");
  EXPECT_EQ(load_results_text("missing.txt"), 0);
}

// A text without its marker ends where its entry ends, as a loose file would: the
// archive stream goes on into the next asset, whose bytes must not become lines.
TEST(ResultsText, StopsAtTheEndOfItsEntry) {
  TempDir dir;
  // Neither an LF nor a marker occurs in these bytes, so a read that ran past the end of the text
  // would pick up 0xFF characters and give longer or additional lines.
  const Bytes tune(300, 0xFF);
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  };
  // The drop of the last byte applies at the entry's end as well: "two" without an LF becomes
  // "tw". The 70 x are read as 59 and then 11 bytes, which leaves lines of 58 and 10.
  const Case cases[] = {
      {"whole lines, no marker", "one\ntwo\n", {"one", "two"}},
      {"last line without LF loses its last byte", "one\ntwo", {"one", "tw"}},
      {"a long line cut at the entry's end", "a\n" + repeat('x', 70), {"a", repeat('x', 58), repeat('x', 10)}},
      {"empty entry", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The text is followed by another entry, so the end of the archive file cannot be what stops
    // the reading; the loader has to know the length of the entry.
    write_file("stuff.dat", make_archive({{"lmv26.txt", Bytes(c.text.begin(), c.text.end())},
                                          {"lmvend.mp3", tune}}));
    ASSERT_NE(load_results_text("lmv26.txt"), 0);
    ASSERT_EQ(results_line_count(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(std::string(results_line(static_cast<std::uint32_t>(i))), c.lines[i]) << "line " << i;
    }
  }
}

}  // namespace
