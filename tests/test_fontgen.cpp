// fontgen: what it writes loads with the show's readers and sets text as the font does.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/archive.h"
#include "assets/font.h"
#include "picture/text.h"
#include "support/fixtures.h"

namespace {

const char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

using ToolRun = CommandRun;

ToolRun run_fontgen(const std::string& args) {
  return run_command(bin_path("fontgen") + " " + args + " 2>&1");
}

// The advance FreeType gives a character at a size, in whole pixels.
int freetype_advance(int size, char c) {
  FT_Library library;
  FT_Face face;
  if (FT_Init_FreeType(&library) != 0) return -1;
  int advance = -1;
  if (FT_New_Face(library, kFont, 0, &face) == 0) {
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) == 0 &&
        FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_DEFAULT) == 0) {
      advance = static_cast<int>((face->glyph->advance.x + 32) >> 6);
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return advance;
}

int rect_width(const GlyphRect& r) { return r.right - r.left; }

// A BDF bitmap font (FreeType reads those too) with 8x8 glyphs for the given codes,
// each an open box: rows 0 to 6 carry columns 1 to 6, row 7 is empty.
std::string box_font(const std::vector<int>& codes) {
  std::string out =
      "STARTFONT 2.1\nFONT -test-box-medium-r-normal--8-80-75-75-c-80-iso10646-1\nSIZE 8 75 75\n"
      "FONTBOUNDINGBOX 8 8 0 -1\nSTARTPROPERTIES 3\nPIXEL_SIZE 8\nFONT_ASCENT 7\nFONT_DESCENT 1\n"
      "ENDPROPERTIES\nCHARS " +
      std::to_string(codes.size()) + "\n";
  for (int c : codes) {
    out += "STARTCHAR c" + std::to_string(c) + "\nENCODING " + std::to_string(c) +
           "\nSWIDTH 500 0\nDWIDTH 8 0\nBBX 8 8 0 -1\nBITMAP\n7E\n42\n42\n42\n42\n42\n7E\n00\nENDCHAR\n";
  }
  return out + "ENDFONT\n";
}

std::vector<int> codes_without(int missing) {
  std::vector<int> codes;
  for (int c = 32; c < 127; ++c) {
    if (c != missing) codes.push_back(c);
  }
  return codes;
}

int count_files() {
  int n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(".")) n += e.is_regular_file();
  return n;
}

}  // namespace

class FontgenOutput : public ::testing::TestWithParam<const char*> {};

// Every option set gives a font the show reads: 256 wide, 'A' gives the line height,
// every rectangle inside the image, widths the font's advances, colour on black.
TEST_P(FontgenOutput, LoadsWithTheShowsReadersAndSetsText) {
  if (!file_exists(kFont)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  TempDir dir;
  const std::string options = GetParam();
  std::filesystem::create_directory("data");
  ToolRun run = run_fontgen(std::string(kFont) + " -o data/font.bmp " + options);
  ASSERT_EQ(run.status, 0) << options << ": " << run.output;

  std::int32_t width = 0, height = 0;
  Pixel* image = load_bmp_picture(open_asset("font.bmp"), &width, &height);
  ASSERT_NE(image, nullptr) << options;
  EXPECT_EQ(width, 256);
  ASSERT_EQ(load_glyph_table("font.bmp.fan"), 1);
  const GlyphRect* glyphs = glyph_table();
  const GlyphRect& a = glyphs['A' - 32];
  EXPECT_EQ(line_height(), a.bottom - a.top);
  EXPECT_GE(line_height(), 1);
  EXPECT_LE(line_height(), 128);

  // Rectangles: inside the image, a whole line high, in rows that do not overlap.
  std::vector<int> owner(static_cast<std::size_t>(width) * height, -1);
  for (int i = 0; i < kGlyphCount; ++i) {
    const GlyphRect& r = glyphs[i];
    ASSERT_TRUE(r.left >= 0 && r.left <= r.right && r.right <= width && r.top >= 0 && r.bottom <= height)
        << "code " << i + 32 << " in " << options;
    EXPECT_EQ(r.bottom - r.top, line_height()) << "code " << i + 32;
    EXPECT_EQ(r.top % line_height(), 0) << "code " << i + 32;
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        ASSERT_EQ(owner[static_cast<std::size_t>(y) * width + x], -1) << "codes overlap at " << x << "," << y;
        owner[static_cast<std::size_t>(y) * width + x] = i;
      }
    }
  }
  // Outside every glyph and in the space the image is black; every printable
  // character has some colour.
  std::vector<int> lit(kGlyphCount, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Pixel p = image[static_cast<std::size_t>(y) * width + x];
      int o = owner[static_cast<std::size_t>(y) * width + x];
      if (o < 0 || o == 0) {
        ASSERT_EQ(p, 0u) << "at " << x << "," << y << " (" << options << ")";
      } else if (p != 0) {
        ++lit[o];
      }
    }
  }
  for (int c = 33; c <= 126; ++c) EXPECT_GT(lit[c - 32], 0) << "code " << c << " is blank";
  EXPECT_EQ(rect_width(glyphs[127 - 32]), 0);

  // A line set with these rectangles is as wide as the font's advances say, and
  // draws inside that width around its centre.
  const int size = options.find("--size 30") != std::string::npos ? 30 : 18;
  const int rim = options.find("--outline 2") != std::string::npos ? 4 : 0;
  for (char c : std::string("AHWiy1 ")) EXPECT_EQ(rect_width(glyphs[c - 32]), freetype_advance(size, c) + rim) << c;
  const char* line = "Hello Demo 1st";
  int expected = 0;
  for (const char* c = line; *c; ++c) expected += rect_width(glyphs[*c - 32]);
  EXPECT_EQ(text_width(line, glyphs), expected);

  std::vector<Pixel> frame(static_cast<std::size_t>(kFrameWidth) * kFrameHeight, 0);
  text_set_font(image, glyphs);
  draw_text_line(frame.data(), 400, 200, line, 0);
  int left = kFrameWidth, right = -1;
  for (int y = 0; y < kFrameHeight; ++y) {
    for (int x = 0; x < kFrameWidth; ++x) {
      if (frame[static_cast<std::size_t>(y) * kFrameWidth + x] == 0) continue;
      ASSERT_TRUE(y >= 200 && y < 200 + line_height()) << "row " << y;
      left = std::min(left, x);
      right = std::max(right, x);
    }
  }
  const int start = 400 - expected / 2;
  EXPECT_GE(left, start);
  EXPECT_LE(left, start + 4 + rim);   // 'H' starts a side bearing in
  EXPECT_LT(right, start + expected);
  EXPECT_GE(right, start + expected - 5 - rim);  // 't' ends a side bearing short
  std::free(image);
}

INSTANTIATE_TEST_SUITE_P(Options, FontgenOutput,
                         ::testing::Values("", "--bits 8", "--color 80FF40", "--gradient FF0000:0000FF --bits 8",
                                           "--outline 2", "--size 30 --gradient FFFFFF:404040"));

// With 8-pixel cells the layout is known exactly: 32 cells a row, code order,
// every cell a line high, code 127 empty; the pixels are the font's own.
TEST(Fontgen, BitmapFontLaysOutExactly) {
  TempDir dir;
  write_file("box.bdf", box_font(codes_without(-1)));
  std::filesystem::create_directory("data");
  ToolRun run = run_fontgen("box.bdf -o data/font.bmp --size 8 --color FFFFFF");
  ASSERT_EQ(run.status, 0) << run.output;
  std::int32_t w = 0, h = 0;
  Pixel* image = load_bmp_picture(open_asset("font.bmp"), &w, &h);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 24);  // 95 cells of 8: three rows
  ASSERT_EQ(load_glyph_table("font.bmp.fan"), 1);
  EXPECT_EQ(line_height(), 8);
  for (int i = 0; i < 95; ++i) {
    const GlyphRect& r = glyph_table()[i];
    const GlyphRect expected{i % 32 * 8, i / 32 * 8, i % 32 * 8 + 8, i / 32 * 8 + 8};
    ASSERT_TRUE(r.left == expected.left && r.top == expected.top && r.right == expected.right &&
                r.bottom == expected.bottom)
        << "code " << i + 32 << ": " << r.left << "," << r.top << "-" << r.right << "," << r.bottom;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        bool ink = y < 7 && ((0x7E >> (7 - x)) & 1) && (y == 0 || y == 6 || x == 1 || x == 6);
        ASSERT_EQ(image[(r.top + y) * 256 + r.left + x], ink ? 0xFFFFFFu : 0u)
            << "code " << i + 32 << " at " << x << "," << y;
      }
    }
  }
  const GlyphRect& del = glyph_table()[95];
  EXPECT_EQ(del.right - del.left, 0);
  EXPECT_EQ(del.bottom - del.top, 8);
  std::free(image);
}

// Links planted at the two output names are replaced, never written through.
TEST(Fontgen, OutputsReplaceAPlantedLinkRatherThanWriteThroughIt) {
  TempDir dir;
  const std::string precious = "precious\n";
  write_file("precious.txt", precious);
  write_file("box.bdf", box_font(codes_without(-1)));
  std::filesystem::create_directory("data");
  std::filesystem::create_symlink("../precious.txt", "data/font.bmp");
  std::filesystem::create_symlink("../precious.txt", "data/font.bmp.fan");
  ToolRun run = run_fontgen("box.bdf -o data/font.bmp --size 8 --color FFFFFF");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(read_file("precious.txt"), Bytes(precious.begin(), precious.end()));
  for (const char* name : {"data/font.bmp", "data/font.bmp.fan"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(std::filesystem::is_symlink(name));
    EXPECT_TRUE(std::filesystem::is_regular_file(name));
  }
  EXPECT_EQ(load_glyph_table("font.bmp.fan"), 1);
}

TEST(Fontgen, ColourAndGradientAreColourOnBlack) {
  if (!file_exists(kFont)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  TempDir dir;
  ASSERT_EQ(run_fontgen(std::string(kFont) + " -o solid.bmp --color 80FF40").status, 0);
  ASSERT_EQ(run_fontgen(std::string(kFont) + " -o ramp.bmp --gradient FF0000:0000FF").status, 0);
  std::int32_t w = 0, h = 0;
  Pixel* solid = load_bmp_picture(std::fopen("solid.bmp", "rb"), &w, &h);
  ASSERT_NE(solid, nullptr);
  Pixel brightest = 0;
  for (int i = 0; i < w * h; ++i) {
    Pixel p = solid[i];
    // Anti-aliased edges are the colour scaled down, never another hue.
    EXPECT_LE(p >> 16 & 0xFF, 0x80u);
    EXPECT_LE(p & 0xFF, (p >> 8 & 0xFF) / 3 + 1);
    if ((p >> 8 & 0xFF) > (brightest >> 8 & 0xFF)) brightest = p;
  }
  EXPECT_EQ(brightest, 0x80FF40u);
  std::free(solid);

  // The gradient: red towards a line's top, blue towards its bottom.
  Pixel* ramp = load_bmp_picture(std::fopen("ramp.bmp", "rb"), &w, &h);
  ASSERT_NE(ramp, nullptr);
  write_file("data/font.bmp.fan", read_file("ramp.bmp.fan"));
  ASSERT_EQ(load_glyph_table("font.bmp.fan"), 1);
  const GlyphRect& l = glyph_table()['l' - 32];  // a tall, plain stroke
  long red_top = 0, blue_top = 0, red_bottom = 0, blue_bottom = 0;
  int middle = (l.top + l.bottom) / 2;
  for (int y = l.top; y < l.bottom; ++y) {
    for (int x = l.left; x < l.right; ++x) {
      Pixel p = ramp[y * w + x];
      (y < middle ? red_top : red_bottom) += p >> 16 & 0xFF;
      (y < middle ? blue_top : blue_bottom) += p & 0xFF;
    }
  }
  EXPECT_GT(red_top, blue_top);
  EXPECT_GT(blue_bottom, red_bottom);
  std::free(ramp);
}

TEST(Fontgen, FailuresWriteNothing) {
  if (!file_exists(kFont)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  struct Case {
    std::string font;
    const char* options;
    const char* message;
  };
  const Case cases[] = {
      {"missing.ttf", "", "cannot open"},
      {"not-a-font.ttf", "", "not a font"},
      {kFont, "--size 150", "choose a smaller --size"},  // lines over 128 rows
      {kFont, "--size 100 --outline 20", "choose a smaller --size"},
      {"no-space.bdf", "--size 8", "no glyph for code 32"},
      {"no-z.bdf", "--size 8", "no glyph for 'Z' (code 90)"},
      {"no-z.bdf", "--size 9", "no size of 9 pixels"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("not-a-font.ttf", std::string("just some text, no glyphs here\n"));
    write_file("font.bmp", std::string("the old font"));
    write_file("no-space.bdf", box_font(codes_without(32)));
    write_file("no-z.bdf", box_font(codes_without('Z')));
    ToolRun run = run_fontgen(c.font + " -o font.bmp " + c.options);
    EXPECT_EQ(run.status, 1) << c.font << " " << c.options << ": " << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.font << " " << c.options << ": " << run.output;
    EXPECT_EQ(read_file("font.bmp").size(), 12u);  // left as it was
    EXPECT_FALSE(file_exists("font.bmp.fan"));
    EXPECT_EQ(count_files(), 4);  // no temporary file left behind
  }
}

TEST(Fontgen, HelpAndUsageErrors) {
  ToolRun help = run_fontgen("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: fontgen"), std::string::npos);
  TempDir dir;
  for (const char* args : {"", "font.ttf", "-o x.bmp", "font.ttf -o", "font.ttf -o x.bmp --bits 16",
                           "font.ttf -o x.bmp --color red", "font.ttf -o x.bmp --gradient FFFFFF",
                           "font.ttf -o x.bmp --color FFFFFF --gradient 000000:FFFFFF", "font.ttf -o x.bmp --size 0",
                           "font.ttf -o x.bmp --outline -1", "a.ttf b.ttf -o x.bmp", "font.ttf -o x.bmp --frob"}) {
    ToolRun run = run_fontgen(args);
    EXPECT_EQ(run.status, 2) << "'" << args << "': " << run.output;
    EXPECT_FALSE(file_exists("x.bmp"));
  }
}
