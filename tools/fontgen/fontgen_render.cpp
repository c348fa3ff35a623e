/*
 * Draws a font's characters into one sheet of pixels with a rectangle for each, and turns that
 * sheet into the bytes of a BMP and a glyph file. Rendering has two passes: the first takes
 * coverage and advances out of FreeType, the second lays out the cells and colours them. Coverage,
 * advances and rectangles share one index, the character code minus kFirstGlyphCode. The byte
 * builders and the width sum read only the finished FontgenImage, so a successful render has to
 * come first. Writing puts both files under temporary names before renaming either.
 */
#include "fontgen_render.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "replace_file.h"

namespace {

// One glyph's opacity, 0 to 255 per pixel, row by row from the top without padding. The default of
// 0 by 0 stands for a glyph or rim with nothing to draw.
struct Coverage {
  int width = 0;
  int rows = 0;
  int left = 0;  // from the pen position, pixels to the right
  int top = 0;   // from the baseline, pixels up
  std::vector<std::uint8_t> alpha;
};

// Takes the rendered glyph out of FreeType; the bitmap pitch may be negative.
void coverage_from(const FT_Bitmap& bitmap, int left, int top, Coverage& out) {
  out.width = static_cast<int>(bitmap.width);
  out.rows = static_cast<int>(bitmap.rows);
  out.left = left;
  out.top = top;
  out.alpha.assign(static_cast<std::size_t>(out.width) * out.rows, 0);
  for (int y = 0; y < out.rows; ++y) {
    const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
    for (int x = 0; x < out.width; ++x) {
      // Stays 0 for a pixel mode that neither branch handles, so such a glyph comes out blank.
      std::uint8_t a = 0;
      if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        // Stretches the grey levels to 0..255: with 256 levels the value is unchanged, with 16
        // levels 15 becomes 15 * 255 / 15 = 255. The max keeps the divisor from being 0.
        a = static_cast<std::uint8_t>(row[x] * 255 / std::max(1, bitmap.num_grays - 1));
      } else if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
        // One bit per pixel with the leftmost in the highest bit: x = 10 reads byte 1 with the
        // mask 0x80 >> 2 = 0x20.
        a = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      }
      out.alpha[static_cast<std::size_t>(y) * out.width + x] = a;
    }
  }
}

// Renders the glyph loaded in the face's slot, and its rim when asked for.
bool render_glyph(FT_Face face, FT_Stroker stroker, Coverage& fill, Coverage& rim) {
  FT_Glyph glyph = nullptr;
  if (FT_Get_Glyph(face->glyph, &glyph) != 0) return false;
  FT_Glyph stroked = nullptr;
  bool ok = true;
  // A glyph that comes as a bitmap has no outline to stroke; it keeps an empty rim and its fill is
  // still drawn.
  if (stroker && glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
    if (FT_Glyph_Copy(glyph, &stroked) != 0) stroked = nullptr;
    // The 0 asks for the outer border, and the 1 lets each call replace the glyph it is given and
    // free the old one. After a failure the pointer still holds a glyph, so the single
    // FT_Done_Glyph at the end is enough either way.
    if (stroked && FT_Glyph_StrokeBorder(&stroked, stroker, 0, 1) == 0 &&
        FT_Glyph_To_Bitmap(&stroked, FT_RENDER_MODE_NORMAL, nullptr, 1) == 0) {
      auto* b = reinterpret_cast<FT_BitmapGlyph>(stroked);
      coverage_from(b->bitmap, b->left, b->top, rim);
    } else {
      ok = false;
    }
  }
  if (ok && FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, nullptr, 1) == 0) {
    auto* b = reinterpret_cast<FT_BitmapGlyph>(glyph);
    coverage_from(b->bitmap, b->left, b->top, fill);
  } else {
    ok = false;
  }
  if (stroked) FT_Done_Glyph(stroked);
  FT_Done_Glyph(glyph);
  return ok;
}

// Blends a towards b channel by channel, t steps out of range. From FFFFFF to FFD080 at t = 10 of
// 21, blue is 255 + (-127 * 10 + 10) / 21 = 195. A range of 0, from a line one row high, returns a
// instead of dividing by 0.
std::uint32_t mix(std::uint32_t a, std::uint32_t b, int t, int range) {
  std::uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    int ca = static_cast<int>((a >> shift) & 0xFF);
    int cb = static_cast<int>((b >> shift) & 0xFF);
    int c = range > 0 ? ca + ((cb - ca) * t + range / 2) / range : ca;
    out |= static_cast<std::uint32_t>(c) << shift;
  }
  return out;
}

// Dims each channel to alpha / 255 of itself, rounded to the nearest. Alpha 255 gives the colour
// back exactly, and 128 turns 255 into (255 * 128 + 127) / 255 = 128.
std::uint32_t scale(std::uint32_t colour, int alpha) {  // alpha 0..255
  std::uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    std::uint32_t c = (colour >> shift) & 0xFF;
    out |= ((c * static_cast<std::uint32_t>(alpha) + 127) / 255) << shift;
  }
  return out;
}

// Each channel is summed on its own and stopped at 255, because a carry would spill into the next
// channel.
std::uint32_t add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    std::uint32_t c = ((a >> shift) & 0xFF) + ((b >> shift) & 0xFF);
    out |= std::min<std::uint32_t>(c, 255) << shift;
  }
  return out;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Only visible characters are quoted, as a space or control code would not show in a message: 65
// reads "'A' (code 65)", 32 reads "code 32".
std::string describe(int code) {
  char buf[32];
  if (code > 32 && code < 127) {
    std::snprintf(buf, sizeof buf, "'%c' (code %d)", code, code);
  } else {
    std::snprintf(buf, sizeof buf, "code %d", code);
  }
  return buf;
}

// Puts the bytes into a new file and hands back its name in temp. After true the caller has to
// rename or remove that file.
bool write_temp(const std::string& path, const std::vector<std::uint8_t>& bytes,
                std::string& temp, std::string& error) {
  std::filesystem::path target(path);
  // The temporary file goes into the target's own folder, since a rename works only within one
  // file system. A bare file name has no parent path and means the current folder.
  std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot create a temporary file next to \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked or be interrupted by a signal, so the loop carries on
    // from done. Anything else ends it early, and the size check below sees the shortfall.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  file_usual_mode(fd);
  // close stands first in the test so that it runs in either case. Its result counts because some
  // write errors are reported only then.
  if (::close(fd) != 0 || done != bytes.size()) {
    error = "cannot write \"" + path + "\": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// image may already be partly changed when this returns false, so callers use it only after true.
bool fontgen_render(const std::string& font_path, const FontgenOptions& options,
                    FontgenImage& image, std::string& error) {
  if (options.size < 1 || options.outline < 0) {
    error = "the size must be at least 1 pixel and the outline not negative";
    return false;
  }
  // Opened only to get a plain reason from errno, such as a missing file; FreeType reports error
  // codes of its own instead.
  std::FILE* probe = std::fopen(font_path.c_str(), "rb");
  if (!probe) {
    error = "cannot open \"" + font_path + "\": " + std::strerror(errno);
    return false;
  }
  std::fclose(probe);

  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    error = "cannot start FreeType";
    return false;
  }
  FT_Face face = nullptr;
  FT_Stroker stroker = nullptr;
  bool ok = false;
  std::vector<Coverage> fills(kGlyphCount), rims(kGlyphCount);
  std::vector<int> advances(kGlyphCount, 0);
  // A loop that runs once: each break leads to the release of the FreeType objects below, with
  // error set and ok still false.
  do {
    if (FT_New_Face(library, font_path.c_str(), 0, &face) != 0) {
      error = "\"" + font_path + "\" is not a font FreeType can read";
      break;
    }
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(options.size)) != 0) {
      error = "\"" + font_path + "\" has no size of " + std::to_string(options.size) + " pixels";
      break;
    }
    if (options.outline > 0) {
      if (FT_Stroker_New(library, &stroker) != 0) {
        error = "cannot make the outline stroker";
        break;
      }
      // The radius is in 1/64 pixel, so an outline of 2 pixels is passed as 128.
      FT_Stroker_Set(stroker, static_cast<FT_Fixed>(options.outline) * 64, FT_STROKER_LINECAP_ROUND,
                     FT_STROKER_LINEJOIN_ROUND, 0);
    }
    int pad = options.outline;
    // Metrics are in 1/64 pixel, and the descender is negative below the baseline. Adding 63
    // before the shift rounds up, so 1090, a little over 17 pixels, becomes 18 rows.
    int ascent = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
    int descent = static_cast<int>((-face->size->metrics.descender + 63) >> 6);
    image.line_height = ascent + descent + 2 * pad;
    if (image.line_height < 1 || image.line_height > kMaxLineHeight) {
      error = "a line of this font at " + std::to_string(options.size) + " pixels is " +
              std::to_string(image.line_height) + " rows high; the show takes 1 to " +
              std::to_string(kMaxLineHeight) + ": choose a smaller --size";
      break;
    }
    bool glyphs_ok = true;
    for (int i = 0; i < kGlyphCount && glyphs_ok; ++i) {
      int code = kFirstGlyphCode + i;
      if (code == 127) continue;  // DEL is a control code: an empty glyph
      // Index 0 means the font does not have the character; loading it anyway would draw the
      // font's missing-glyph shape.
      if (FT_Get_Char_Index(face, static_cast<FT_ULong>(code)) == 0) {
        error = "\"" + font_path + "\" has no glyph for " + describe(code);
        glyphs_ok = false;
      } else if (FT_Load_Char(face, static_cast<FT_ULong>(code), FT_LOAD_DEFAULT) != 0 ||
                 !render_glyph(face, stroker, fills[i], rims[i])) {
        error = "FreeType cannot render " + describe(code) + " of \"" + font_path + "\"";
        glyphs_ok = false;
      } else {
        // Rounds to the nearest pixel and adds the rim on both sides: 800 / 64 = 12.5 becomes 13,
        // or 17 with an outline of 2. The width limit below is what lets the layout rely on each
        // cell fitting a fresh row.
        advances[i] = static_cast<int>((face->glyph->advance.x + 32) >> 6) + 2 * pad;
        if (advances[i] > kFontWidth) {
          error = "the glyph for " + describe(code) + " is " + std::to_string(advances[i]) +
                  " pixels wide and does not fit the 256-pixel font image: choose a smaller --size";
          glyphs_ok = false;
        }
      }
    }
    if (!glyphs_ok) break;

    // Cells in code order, left to right, a new row of cells when one is full.
    int x = 0, row = 0;
    for (int i = 0; i < kGlyphCount; ++i) {
      // With 250 columns used, an advance of 13 would end at 263, past 256, so the cell starts a
      // new row; one ending exactly at 256 stays. Code 127 keeps advance 0 and gets a rectangle
      // whose left equals its right.
      if (x + advances[i] > kFontWidth) {
        x = 0;
        ++row;
      }
      image.rects[i] = GlyphRect{x, row * image.line_height, x + advances[i], (row + 1) * image.line_height};
      x += advances[i];
    }
    image.height = (row + 1) * image.line_height;
    image.pixels.assign(static_cast<std::size_t>(kFontWidth) * image.height, 0);

    for (int i = 0; i < kGlyphCount; ++i) {
      const GlyphRect& r = image.rects[i];
      int baseline = r.top + pad + ascent;
      int pen = r.left + pad;
      // Only pixels inside the cell are visited, so a glyph that reaches past its advance cannot
      // enter the neighbouring cell.
      for (int y = r.top; y < r.bottom; ++y) {
        std::uint32_t colour = mix(options.top, options.bottom, y - r.top, image.line_height - 1);
        std::uint32_t rim_colour = scale(colour, 128);
        for (int px = r.left; px < r.right; ++px) {
          auto sample = [&](const Coverage& c) -> int {
            // Turns a sheet position into one in the coverage map. With the baseline at row 17 and
            // c.top = 13, the map's first row lands on row 4. Positions outside the map count as
            // empty.
            int cx = px - (pen + c.left);
            int cy = y - (baseline - c.top);
            if (cx < 0 || cy < 0 || cx >= c.width || cy >= c.rows) return 0;
            return c.alpha[static_cast<std::size_t>(cy) * c.width + cx];
          };
          int fa = sample(fills[i]);
          int ra = sample(rims[i]);
          // The fill lies over the rim: the rim shows only where the fill does not.
          std::uint32_t value = add(scale(colour, fa), scale(rim_colour, ra * (255 - fa) / 255));
          image.pixels[static_cast<std::size_t>(y) * kFontWidth + px] = value;
        }
      }
    }
    ok = true;
  } while (false);
  // The stroker and the face were made from the library and have to be released before it.
  if (stroker) FT_Stroker_Done(stroker);
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return ok;
}

std::vector<std::uint8_t> fontgen_bmp_bytes(const FontgenImage& image, int bits) {
  const int width = kFontWidth;
  const int height = image.height;
  std::vector<std::uint32_t> palette;
  std::vector<std::uint8_t> indices;
  if (bits == 8) {
    // The colours as they are when they fit 256 entries; otherwise fewer bits per
    // channel until they do. Black stays black either way.
    for (std::uint32_t mask = 0xFF;; mask = (mask << 1) & 0xFF) {
      std::uint32_t m = mask | mask << 8 | mask << 16;
      std::map<std::uint32_t, std::uint8_t> index;
      // Entered first so that black has a place even in an image without it. As the smallest key
      // of the ordered map it gets slot 0.
      index[0] = 0;
      bool fits = true;
      for (Pixel p : image.pixels) {
        std::uint32_t q = p & m;
        if (index.count(q)) continue;
        if (index.size() == 256) {
          fits = false;
          break;
        }
        index.emplace(q, 0);
      }
      if (!fits) continue;
      palette.clear();
      std::uint8_t next = 0;
      // The map is walked in ascending order for both the slot and the palette, so slot n is
      // palette entry n.
      for (auto& [colour, slot] : index) {
        slot = next++;
        palette.push_back(colour);
      }
      indices.resize(image.pixels.size());
      for (std::size_t i = 0; i < image.pixels.size(); ++i) indices[i] = index[image.pixels[i] & m];
      break;
    }
    // The header counts 256 entries of 4 bytes however few colours there are, so the rest is
    // filled up with black.
    palette.resize(256, 0);
  }
  const int row_bytes = bits == 8 ? (width + 3) / 4 * 4 : (width * 3 + 3) / 4 * 4;
  const std::uint32_t header = 14 + 40 + (bits == 8 ? 1024 : 0);
  const std::uint32_t data_size = static_cast<std::uint32_t>(row_bytes) * static_cast<std::uint32_t>(height);

  std::vector<std::uint8_t> out;
  out.reserve(header + data_size);
  out.push_back('B');
  out.push_back('M');
  // The file size, a reserved 0, then the offset of the pixels: 54 bytes for 24 bits, 14 + 40 +
  // 1024 = 1078 for 8.
  put_u32(out, header + data_size);
  put_u32(out, 0);
  put_u32(out, header);
  put_u32(out, 40);
  put_u32(out, static_cast<std::uint32_t>(width));
  put_u32(out, static_cast<std::uint32_t>(height));  // positive: rows bottom-up
  put_u16(out, 1);
  put_u16(out, static_cast<std::uint32_t>(bits));
  put_u32(out, 0);  // BI_RGB
  put_u32(out, data_size);
  put_u32(out, 2835);  // 72 dpi
  put_u32(out, 2835);
  put_u32(out, bits == 8 ? 256 : 0);
  put_u32(out, 0);
  if (bits == 8) {
    for (std::uint32_t colour : palette) {
      out.push_back(static_cast<std::uint8_t>(colour));
      out.push_back(static_cast<std::uint8_t>(colour >> 8));
      out.push_back(static_cast<std::uint8_t>(colour >> 16));
      out.push_back(0);
    }
  }
  for (int y = height - 1; y >= 0; --y) {
    std::size_t start = out.size();
    for (int x = 0; x < width; ++x) {
      std::size_t i = static_cast<std::size_t>(y) * width + x;
      if (bits == 8) {
        out.push_back(indices[i]);
      } else {
        Pixel p = image.pixels[i];
        out.push_back(static_cast<std::uint8_t>(p));
        out.push_back(static_cast<std::uint8_t>(p >> 8));
        out.push_back(static_cast<std::uint8_t>(p >> 16));
      }
    }
    out.resize(start + static_cast<std::size_t>(row_bytes), 0);
  }
  return out;
}

std::vector<std::uint8_t> fontgen_fan_bytes(const FontgenImage& image) {
  // Header: a tag, the glyph count, the first code and the line height. Readers skip it.
  std::vector<std::uint8_t> out{'F', 'A', 'N', '1'};
  put_u32(out, kGlyphCount);
  put_u32(out, kFirstGlyphCode);
  put_u32(out, static_cast<std::uint32_t>(image.line_height));
  // The rectangles carry no codes; a reader finds one by its position, so their order must stay
  // that of the codes. With 96 glyphs the file has 16 + 96 * 16 = 1552 bytes.
  for (const GlyphRect& r : image.rects) {
    put_u32(out, static_cast<std::uint32_t>(r.left));
    put_u32(out, static_cast<std::uint32_t>(r.top));
    put_u32(out, static_cast<std::uint32_t>(r.right));
    put_u32(out, static_cast<std::uint32_t>(r.bottom));
  }
  return out;
}

bool fontgen_write(const std::string& bmp_path, const FontgenImage& image, int bits,
                   std::string& error) {
  const std::string fan_path = bmp_path + ".fan";
  std::string bmp_temp, fan_temp;
  // Both files are complete under temporary names before either target is touched, so a full disk
  // at this stage leaves the old pair in place.
  if (!write_temp(bmp_path, fontgen_bmp_bytes(image, bits), bmp_temp, error)) return false;
  if (!write_temp(fan_path, fontgen_fan_bytes(image), fan_temp, error)) {
    ::unlink(bmp_temp.c_str());
    return false;
  }
  if (const std::string why = file_replace(bmp_temp, bmp_path); !why.empty()) {
    error = "cannot replace \"" + bmp_path + "\": " + why;
    ::unlink(bmp_temp.c_str());
    ::unlink(fan_temp.c_str());
    return false;
  }
  if (const std::string why = file_replace(fan_temp, fan_path); !why.empty()) {
    error = "cannot replace \"" + fan_path + "\": " + why;
    ::unlink(fan_temp.c_str());
    return false;
  }
  return true;
}

int fontgen_text_width(const FontgenImage& image, const std::string& text) {
  int width = 0;
  // unsigned char keeps bytes above 127 from turning negative before the range test. 'A' is 65 and
  // reads rects[33].
  for (unsigned char c : text) {
    if (c >= kFirstGlyphCode && c < kFirstGlyphCode + kGlyphCount) {
      const GlyphRect& r = image.rects[c - kFirstGlyphCode];
      width += r.right - r.left;
    }
  }
  return width;
}
