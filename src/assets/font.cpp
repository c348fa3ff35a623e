// The font image (BMP), the glyph rectangles and the results text.
//
// The readers move through their stream only by sequential reads and relative
// seeks: the stream may be the archive standing at an entry. A short read is a
// failure of the asset; nothing half-read is ever kept as if whole.
#include "assets/font.h"

#include <cstdlib>
#include <cstring>

#include "assets/archive.h"
#include "assets/file_kind.h"
#include "base/reason.h"

namespace {

GlyphRect glyph_rects[kGlyphCount];
std::int32_t glyph_line_height = 0;

char* results_store = nullptr;  // kResultsMaxLines slots of kResultsSlot bytes
std::uint32_t results_count = 0;

constexpr int kGlyphHeaderSize = 16;
constexpr int kGlyphRecordSize = 16;
constexpr int kGlyphEntryOfA = 'A' - kFirstGlyphCode;

std::uint32_t font_u32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

std::uint16_t font_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

bool font_read(std::FILE* stream, void* buffer, std::size_t size) {
  return std::fread(buffer, 1, size, stream) == size;
}

Pixel* bmp_fail(std::FILE* stream, void* a, void* b, void* c) {
  std::free(a);
  std::free(b);
  std::free(c);
  std::fclose(stream);
  return nullptr;
}

}  // namespace

Pixel* load_bmp_picture(std::FILE* stream, std::int32_t* width_out, std::int32_t* height_out) {
  if (!stream) return nullptr;  // open_asset has said why

  // The 14-byte file header plays no part (its offset field is not trusted); its
  // first bytes only name the kind of a file that is refused. Then biSize, biWidth,
  // biHeight, biPlanes, biBitCount, biCompression.
  unsigned char file_header[14];
  unsigned char header[20];
  if (!font_read(stream, file_header, sizeof file_header) || !font_read(stream, header, sizeof header)) {
    reason_set("truncated BMP");
    return bmp_fail(stream, nullptr, nullptr, nullptr);
  }
  const char* kind = file_kind(file_header, sizeof file_header);
  const bool other_kind = kind && std::memcmp(file_header, "BM", 2) != 0;
  const std::int32_t width = static_cast<std::int32_t>(font_u32(header + 4));
  const std::int32_t height = static_cast<std::int32_t>(font_u32(header + 8));
  const unsigned bits = font_u16(header + 14);
  const std::uint32_t compression = font_u32(header + 16);
  if (compression != 0) {
    if (other_kind) {
      reason_set("this is %s, not a BMP", kind);
    } else {
      reason_set("unsupported BMP compression %u%s; the font image must be an uncompressed 8- or 24-bit BMP",
                 static_cast<unsigned>(compression),
                 compression == 3 || compression == 6 ? " (bit fields, as in 16- and 32-bit BMPs)" : "");
    }
    return bmp_fail(stream, nullptr, nullptr, nullptr);
  }
  if (std::fseek(stream, 20, SEEK_CUR) != 0) {
    reason_set("truncated BMP");
    return bmp_fail(stream, nullptr, nullptr, nullptr);
  }
  if (bits != 24 && bits != 8) {
    if (other_kind) {
      reason_set("this is %s, not a BMP", kind);
    } else {
      reason_set("unsupported BMP bit count %u; the font image must be an uncompressed 8- or 24-bit BMP", bits);
    }
    return bmp_fail(stream, nullptr, nullptr, nullptr);
  }
  // The pixel block must be sizable in 32 bits.
  if (width <= 0 || height <= 0) {
    reason_set("BMP size %d x %d is not positive", static_cast<int>(width), static_cast<int>(height));
    return bmp_fail(stream, nullptr, nullptr, nullptr);
  }
  const std::uint64_t pixel_bytes = std::uint64_t{4} * static_cast<std::uint32_t>(width) *
                                    static_cast<std::uint32_t>(height);
  if (pixel_bytes > UINT32_MAX) {
    reason_set("BMP size %d x %d is too large", static_cast<int>(width), static_cast<int>(height));
    return bmp_fail(stream, nullptr, nullptr, nullptr);
  }

  unsigned char* palette = nullptr;
  if (bits == 8) {
    palette = static_cast<unsigned char*>(std::malloc(1024));
    if (!palette) {
      reason_set("out of memory");
      return bmp_fail(stream, nullptr, nullptr, nullptr);
    }
    if (!font_read(stream, palette, 1024)) {
      reason_set("truncated BMP");
      return bmp_fail(stream, palette, nullptr, nullptr);
    }
  }

  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t row_bytes = ((bits == 24 ? w * 3 : w) + 3) & ~std::size_t{3};
  Pixel* pixels = static_cast<Pixel*>(std::malloc(static_cast<std::size_t>(pixel_bytes)));
  unsigned char* row = static_cast<unsigned char*>(std::malloc(row_bytes));
  if (!pixels || !row) {
    reason_set("out of memory");
    return bmp_fail(stream, palette, pixels, row);
  }

  // Rows are stored bottom-up.
  for (std::int32_t y = height - 1; y >= 0; --y) {
    if (!font_read(stream, row, row_bytes)) {
      reason_set("truncated BMP");
      return bmp_fail(stream, palette, pixels, row);
    }
    Pixel* out = pixels + static_cast<std::size_t>(y) * w;
    if (bits == 24) {
      for (std::size_t x = 0; x < w; ++x) {
        const unsigned char* p = row + 3 * x;
        out[x] = (Pixel{p[2]} << 16) | (Pixel{p[1]} << 8) | p[0];
      }
    } else {
      for (std::size_t x = 0; x < w; ++x) {
        const unsigned char* p = palette + 4 * std::size_t{row[x]};
        out[x] = (Pixel{p[2]} << 16) | (Pixel{p[1]} << 8) | p[0];
      }
    }
  }

  std::free(row);
  std::free(palette);
  std::fclose(stream);
  if (width_out) *width_out = width;
  if (height_out) *height_out = height;
  return pixels;
}

int load_glyph_table(const char* name) {
  std::FILE* stream = open_asset(name);
  if (!stream) return 0;

  // Read whole before anything is kept, so a short file leaves the table as it was.
  unsigned char records[kGlyphCount * kGlyphRecordSize];
  const bool whole = std::fseek(stream, kGlyphHeaderSize, SEEK_CUR) == 0 &&
                     font_read(stream, records, sizeof records);
  std::fclose(stream);
  if (!whole) {
    reason_set("glyph file shorter than %d bytes",
               kGlyphHeaderSize + kGlyphCount * kGlyphRecordSize);
    return 0;
  }
  const unsigned char* a = records + kGlyphEntryOfA * kGlyphRecordSize;
  // A damaged file may give a difference that no 32-bit height holds.
  const std::int64_t height = std::int64_t{static_cast<std::int32_t>(font_u32(a + 12))} -
                              static_cast<std::int32_t>(font_u32(a + 4));
  if (height < INT32_MIN || height > INT32_MAX) {
    reason_set("glyph of 'A' has an impossible height");
    return 0;
  }
  for (int i = 0; i < kGlyphCount; ++i) {
    const unsigned char* r = records + i * kGlyphRecordSize;
    glyph_rects[i] = GlyphRect{static_cast<std::int32_t>(font_u32(r)),
                               static_cast<std::int32_t>(font_u32(r + 4)),
                               static_cast<std::int32_t>(font_u32(r + 8)),
                               static_cast<std::int32_t>(font_u32(r + 12))};
  }
  glyph_line_height = static_cast<std::int32_t>(height);
  return 1;
}

const GlyphRect* glyph_table() { return glyph_rects; }

std::int32_t line_height() { return glyph_line_height; }

int load_results_text(const char* name) {
  char* store = static_cast<char*>(std::calloc(kResultsMaxLines, kResultsSlot));
  if (!store) {
    reason_set("out of memory");
    return 0;
  }
  // The text ends where its asset ends: inside the archive the stream would go on
  // into the next asset's bytes, which a text without its marker must not show.
  std::uint64_t left = 0;
  std::FILE* stream = open_asset_sized(name, &left);
  if (!stream) {
    std::free(store);
    return 0;
  }

  std::uint32_t count = 0;
  while (count < kResultsMaxLines) {
    char* slot = store + static_cast<std::size_t>(count) * kResultsSlot;
    // As fgets with a limit of 60: up to and including an LF, at most 59 bytes.
    int taken = 0;
    while (taken < kResultsSlot - 1 && left > 0) {
      const int c = std::getc(stream);
      --left;
      if (c == EOF) break;
      slot[taken++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    if (taken == 0) break;  // the file ended without its marker: keep what is read
    // The last byte taken goes (the LF of a whole line); a NUL read earlier ends
    // the string sooner, which is all a stored line needs.
    slot[taken - 1] = '\0';
    if (std::memcmp(slot, "[EOF", 4) == 0) {
      std::memset(slot, 0, kResultsSlot);  // the marker is not a line
      break;
    }
    ++count;
  }
  std::fclose(stream);

  std::free(results_store);
  results_store = store;
  results_count = count;
  return 1;
}

std::uint32_t results_line_count() { return results_count; }

const char* results_line(std::uint32_t index) {
  return index < results_count ? results_store + static_cast<std::size_t>(index) * kResultsSlot : "";
}
