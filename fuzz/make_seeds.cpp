// Writes small seed files for the fuzz targets, made here in code:
//   fuzz_make_seeds OUT   ->  OUT/<target>/<seed>
// The demo asset set adds the full-size assets (scripts/fuzz copies them in).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <jpeglib.h>

#include "stuffpack_archive.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// main sets this before the first seed() call; seed() builds its paths from it.
std::string out_dir;

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, so 0x01020304 is written as 04 03 02 01 whatever the host's byte order.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// The result of mkdir is ignored because the folder already exists from a target's second seed on;
// a folder that truly cannot be made shows up when fopen fails. Only one level is made, so out_dir
// must exist by then.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string dir = out_dir + "/" + target;
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A BMP as the font reader takes it, rows bottom-up and padded to 4 bytes.
Bytes bmp(int width, int height, int bits) {
  // Rounds up to a multiple of 4: a width of 3 takes 12 bytes at 24 bits (9 of pixels) and 4 at 8
  // bits.
  const int row = ((bits == 24 ? width * 3 : width) + 3) & ~3;
  const int palette = bits == 8 ? 1024 : 0;
  Bytes b = {'B', 'M'};
  // 54 is the 14-byte file header plus the 40-byte info header. A 3x2 picture at 8 bits gives 54 +
  // 1024 + 8 = 1086.
  put32(b, 54 + palette + row * height);
  put32(b, 0);
  put32(b, 54 + palette);
  put32(b, 40);
  put32(b, static_cast<std::uint32_t>(width));
  put32(b, static_cast<std::uint32_t>(height));
  put16(b, 1);
  put16(b, static_cast<std::uint32_t>(bits));
  put32(b, 0);
  put32(b, static_cast<std::uint32_t>(row * height));
  // These 16 bytes complete the 40-byte info header; a zero colour count means the full 256 at 8
  // bits.
  for (int i = 0; i < 4; ++i) put32(b, 0);
  for (int i = 0; i < palette / 4; ++i) put32(b, static_cast<std::uint32_t>(i * 0x010101));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < row; ++x) b.push_back(static_cast<std::uint8_t>(x * 7 + y * 13));
  return b;
}

// 16 zero bytes, then left, top, right and bottom for each glyph, right and bottom exclusive. With
// 16x20 cells, glyph 17 is 16, 20, 32, 40.
Bytes glyph_file(int advance, int height) {
  Bytes b(16, 0);
  for (int i = 0; i < 96; ++i) {
    put32(b, static_cast<std::uint32_t>((i % 16) * advance));
    put32(b, static_cast<std::uint32_t>((i / 16) * height));
    put32(b, static_cast<std::uint32_t>((i % 16) * advance + advance));
    put32(b, static_cast<std::uint32_t>((i / 16) * height + height));
  }
  return b;
}

Bytes jpeg(int width, int height, int components, bool progressive) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The standard error handler prints its message and exits, so the calls below need no checks.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from null and 0 makes libjpeg allocate the buffer itself and leaves freeing it to
  // this function.
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  jpeg_mem_dest(&c, &mem, &mem_size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = components;
  // Must be set before jpeg_set_defaults, which chooses the file's colour space from it.
  c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width * components));
  while (c.next_scanline < c.image_height) {
    for (std::size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<JSAMPLE>(i * 5 + c.next_scanline * 9);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  // mem and mem_size are final only after this call, so the copy has to follow it.
  jpeg_finish_compress(&c);
  Bytes b(mem, mem + mem_size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return b;
}

Bytes archive(const std::vector<StuffAsset>& assets) {
  Bytes out;
  std::string error;
  if (!stuffpack_build(assets, out, error)) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", error.c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds OUT\n");
    return 2;
  }
  out_dir = argv[1];
  mkdir(out_dir.c_str(), 0755);

  // load_bmp_picture: a leading byte of how much lies before the picture.
  for (auto [w, h, bits] : {std::tuple{3, 2, 8}, std::tuple{3, 2, 24}, std::tuple{4, 3, 24}, std::tuple{256, 4, 8}}) {
    Bytes b = {0};
    Bytes p = bmp(w, h, bits);
    b.insert(b.end(), p.begin(), p.end());
    seed("fuzz_bmp", "bmp" + std::to_string(bits) + "_" + std::to_string(w) + "x" + std::to_string(h), b);
  }
  // The target drops the leading 5 and seeks 5 bytes in, past the filler and onto the 'B' of the
  // header.
  Bytes skipped = {5, 'x', 'x', 'x', 'x', 'x'};
  Bytes p = bmp(5, 3, 24);
  skipped.insert(skipped.end(), p.begin(), p.end());
  seed("fuzz_bmp", "bmp24_after_5", skipped);

  // load_glyph_table: two bytes of font rows, then the file.
  for (auto [adv, h, rows] : {std::tuple{16, 20, 120}, std::tuple{8, 12, 72}, std::tuple{16, 32, 20}}) {
    Bytes b;
    // The target adds the 1 back. Grids of 6 rows fill 120 and 72 exactly, while 32-high glyphs
    // overrun 20 rows and exercise the rejection.
    put16(b, static_cast<std::uint32_t>(rows - 1));
    Bytes g = glyph_file(adv, h);
    b.insert(b.end(), g.begin(), g.end());
    seed("fuzz_glyphs", "grid" + std::to_string(adv) + "x" + std::to_string(h), b);
  }

  // load_results_text.
  seed("fuzz_text", "plain", text("1. Team A\n2. Team B\n[EOF]\n"));
  seed("fuzz_text", "crlf", text("one\r\ntwo\r\n[EOF]\r\n"));
  // Lengths at, just over and far over the 58 characters the target allows in a stored line,
  // ending in an unclosed marker.
  seed("fuzz_text", "long_lines", text(std::string(58, 'a') + "\n" + std::string(59, 'b') + "\n" +
                                       std::string(200, 'c') + "\n[EOF"));
  seed("fuzz_text", "bytes", text("\x01\x7f\xc3\xa9\xff\t\n[EOF]"));

  // load_jpeg_picture.
  seed("fuzz_jpeg", "rgb16", jpeg(16, 16, 3, false));
  seed("fuzz_jpeg", "grey8", jpeg(8, 8, 1, false));
  seed("fuzz_jpeg", "rgb_progressive", jpeg(24, 17, 3, true));

  // The archive lookup and stuffpack's reading.
  const Bytes tiny_jpeg = jpeg(8, 8, 3, false);
  // Covers an entry of no bytes and an archive of no entries. "\x7f" stands apart from "ELF"
  // because E would be read as another hex digit.
  const std::vector<StuffAsset> sets[] = {
      {{"lmv26.txt", text("a\n[EOF]\n")}, {"font.bmp.fan", glyph_file(16, 20)}},
      {{"kobu.jpg", tiny_jpeg}, {"nax.jpg", tiny_jpeg}, {"bass.dll", text("\x7f" "ELF")}, {"empty", {}}},
      {},
  };
  int n = 0;
  for (const auto& set : sets) {
    const Bytes a = archive(set);
    seed("fuzz_archive", "archive" + std::to_string(n), a);
    // Both targets take the whole input as the archive, so the same bytes serve them.
    seed("fuzz_stuffpack", "archive" + std::to_string(n), a);
    ++n;
  }
  return 0;
}
