/*
 * Builds pictures, archives, glyph tables and image files for tests as byte vectors in memory. A
 * TestImage from pattern_image or solid_image goes into an encoder (make_bmp24, make_bmp8,
 * make_jpeg), and decode_jpeg_reference turns a JPEG back into a TestImage that
 * max_channel_difference can compare. The archive and BMP makers append fields strictly in file
 * order, so the offsets they store are computed before the data is written; the patch functions
 * then overwrite single fields to damage a finished file. The JPEG functions share one error path:
 * libjpeg jumps back into the calling function, which destroys its codec object and throws.
 */
#include "support/asset_fixtures.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <jpeglib.h>

#ifdef _WIN32
#include <io.h>
#elif defined(__EMSCRIPTEN__)
#include <fcntl.h>
#endif

// ---------------------------------------------------------------------------
// Pictures in memory

TestImage pattern_image(int width, int height, unsigned seed) {
  TestImage image{width, height, std::vector<Pixel>(static_cast<std::size_t>(width) * height)};
  // Dividing by width - 1 makes the last column reach exactly 100; a picture one pixel wide or
  // high divides by 1 instead, which avoids a division by zero.
  const int sx = width > 1 ? width - 1 : 1;
  const int sy = height > 1 ? height - 1 : 1;
  // The blob's centre on the same 0..100 scale as u and v: seed 1 gives (37, 61).
  const int cx = static_cast<int>(seed * 37 % 100), cy = static_cast<int>(seed * 61 % 100);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int u = x * 100 / sx, v = y * 100 / sy;  // 0..100 across the picture
      const int du = u - cx, dv = v - cy;
      // A paraboloid, 60 at the centre and down to 0 at a squared distance of 4800 (a radius of
      // about 69). Negative values are dropped below, so outside that radius only the gradients
      // remain. Red gets half of it, blue all of it and green none, which keeps the channels
      // different from each other.
      const int blob = 60 - (du * du + dv * dv) / 80;
      const int r = 30 + u * 190 / 100 + (blob > 0 ? blob / 2 : 0);
      const int g = 220 - v * 180 / 100;
      const int b = 40 + (u + v) * 80 / 100 + (blob > 0 ? blob : 0);
      image.pixels[static_cast<std::size_t>(y) * width + x] =
          (static_cast<Pixel>(r & 0xFF) << 16) | (static_cast<Pixel>(g & 0xFF) << 8) |
          static_cast<Pixel>(b & 0xFF);
    }
  }
  return image;
}

TestImage solid_image(int width, int height, Pixel colour) {
  return TestImage{width, height, std::vector<Pixel>(static_cast<std::size_t>(width) * height, colour)};
}

int max_channel_difference(const TestImage& a, const TestImage& b) {
  // 256 is more than two bytes can ever differ by, so a size mismatch fails every tolerance a test
  // may set.
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    // The top byte is compared too, so a picture that leaves something there differs from one
    // whose top byte is 0.
    for (int shift = 0; shift < 32; shift += 8) {
      const int d = static_cast<int>((a.pixels[i] >> shift) & 0xFF) -
                    static_cast<int>((b.pixels[i] >> shift) & 0xFF);
      worst = std::max(worst, d < 0 ? -d : d);
    }
  }
  return worst;
}

int open_descriptor_count() {
  int count = 0;
#ifdef _WIN32
  // Windows has no /proc: the C runtime's own descriptors (under Wine, /proc would
  // show Wine's, which come and go).
  for (int fd = 0; fd < 2048; ++fd)
    if (_get_osfhandle(fd) != -1) ++count;
#elif defined(__EMSCRIPTEN__)
  // Under node, /proc/self/fd lists node's own descriptors too, which it opens and
  // closes as it likes (7 more in the middle of one test): the program's own table.
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++count;
#else
  // Walking the directory needs a descriptor of its own, which is listed and counted as well. It
  // adds the same amount on each call, so compare two counts with each other rather than with a
  // fixed number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
#endif
  return count;
}

Bytes read_rest(std::FILE* stream) {
  Bytes out;
  // The result of getc stays an int until it has been compared with EOF; narrowed first, a 0xFF
  // byte could be taken for the end. A read error ends the loop just like the end of the stream.
  for (int c; (c = std::getc(stream)) != EOF;) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// ---------------------------------------------------------------------------
// The asset archive

void put_archive_header(Bytes& out, std::uint32_t count, const std::string& magic) {
  for (std::size_t i = 0; i < 4; ++i) out.push_back(i < magic.size() ? static_cast<std::uint8_t>(magic[i]) : 0);
  put_u32(out, count);
}

void put_archive_entry(Bytes& out, const std::string& name, std::uint32_t offset,
                       std::uint32_t size) {
  for (std::size_t i = 0; i < 24; ++i) out.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
  put_u32(out, offset);
  put_u32(out, size);
}

std::uint32_t archive_data_offset(const std::vector<ArchiveFile>& files, std::size_t index) {
  // Offsets count from the start of the archive: 8 bytes of header, 32 per directory entry, then
  // the data of the files before this one. With two files of 5 and 3 bytes the data starts at 8 +
  // 64 = 72 and the second file at 77. An index equal to files.size() gives the end of the data,
  // where make_archive puts the trailer; a larger one would read past the vector.
  std::size_t offset = 8 + 32 * files.size();
  for (std::size_t i = 0; i < index; ++i) offset += files[i].data.size();
  return static_cast<std::uint32_t>(offset);
}

Bytes make_archive(const std::vector<ArchiveFile>& files, const Bytes& trailer) {
  Bytes out;
  put_archive_header(out, static_cast<std::uint32_t>(files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    put_archive_entry(out, files[i].name, archive_data_offset(files, i),
                      static_cast<std::uint32_t>(files[i].data.size()));
  }
  // The data must follow in directory order with no gaps, because archive_data_offset has already
  // fixed each entry's offset on that assumption.
  for (const ArchiveFile& f : files) out.insert(out.end(), f.data.begin(), f.data.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// ---------------------------------------------------------------------------
// BMP pictures

namespace {

void put_bmp_headers(Bytes& out, int width, int height, int bits, std::size_t row_bytes) {
  // Only 8-bit files have a palette between the headers and the pixels, and its full 1024 bytes
  // are counted here, so make_bmp8 has to write all 256 entries.
  const std::size_t pixel_offset = kBmpHeaderSize + (bits == 8 ? kBmpPaletteSize : 0);
  const std::size_t file_size = pixel_offset + row_bytes * static_cast<std::size_t>(height);
  out.push_back('B');
  out.push_back('M');
  put_u32(out, static_cast<std::uint32_t>(file_size));
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(pixel_offset));
  put_u32(out, 40);
  put_u32(out, static_cast<std::uint32_t>(width));
  // A positive height means that the rows are stored bottom-up, which is why both makers loop from
  // the last row to the first.
  put_u32(out, static_cast<std::uint32_t>(height));
  put_u16(out, 1);
  put_u16(out, static_cast<std::uint32_t>(bits));
  put_u32(out, 0);  // BI_RGB
  put_u32(out, static_cast<std::uint32_t>(row_bytes * static_cast<std::size_t>(height)));
  put_u32(out, 2835);
  put_u32(out, 2835);
  put_u32(out, bits == 8 ? 256 : 0);
  put_u32(out, 0);
}

}  // namespace

Bytes make_bmp24(const TestImage& image) {
  // Rounds the row up to a multiple of 4: a width of 5 gives 15 bytes of pixels, (15 + 3) & ~3 =
  // 16, so one padding byte.
  const std::size_t row_bytes = (static_cast<std::size_t>(image.width) * 3 + 3) & ~std::size_t{3};
  Bytes out;
  put_bmp_headers(out, image.width, image.height, 24, row_bytes);
  for (int y = image.height - 1; y >= 0; --y) {
    const std::size_t start = out.size();
    for (int x = 0; x < image.width; ++x) {
      const Pixel p = image.at(x, y);
      out.push_back(static_cast<std::uint8_t>(p));
      out.push_back(static_cast<std::uint8_t>(p >> 8));
      out.push_back(static_cast<std::uint8_t>(p >> 16));
    }
    // Padding bytes carry no meaning; make them visible so a reader that uses them shows it.
    while (out.size() - start < row_bytes) out.push_back(0xEE);
  }
  return out;
}

Bytes make_bmp8(int width, int height, const std::vector<std::uint8_t>& indices,
                const std::vector<Pixel>& palette) {
  // Both checks come before anything is written: an index byte can't address more than 256
  // entries, and the row loop below reads width * height indices without a further check.
  if (palette.size() > 256) throw std::invalid_argument("palette of more than 256 entries");
  if (indices.size() != static_cast<std::size_t>(width) * height)
    throw std::invalid_argument("index count does not match the size");
  const std::size_t row_bytes = (static_cast<std::size_t>(width) + 3) & ~std::size_t{3};
  Bytes out;
  put_bmp_headers(out, width, height, 8, row_bytes);
  for (std::size_t i = 0; i < 256; ++i) {
    // Entries beyond the given palette are written as black, so an index past its end still names
    // a defined colour.
    const Pixel p = i < palette.size() ? palette[i] : 0;
    out.push_back(static_cast<std::uint8_t>(p));
    out.push_back(static_cast<std::uint8_t>(p >> 8));
    out.push_back(static_cast<std::uint8_t>(p >> 16));
    out.push_back(0);
  }
  for (int y = height - 1; y >= 0; --y) {
    const std::size_t start = out.size();
    for (int x = 0; x < width; ++x) out.push_back(indices[static_cast<std::size_t>(y) * width + x]);
    while (out.size() - start < row_bytes) out.push_back(0xEE);
  }
  return out;
}

Bytes make_bmp8(const TestImage& image) {
  std::vector<Pixel> palette;
  std::vector<std::uint8_t> indices;
  indices.reserve(image.pixels.size());
  // Looks each pixel up in the palette so far and adds it when it is new: colours A, B, A give the
  // palette {A, B} and the indices 0, 1, 0. The whole Pixel is compared, so two values that differ
  // only in the top byte take two entries.
  for (Pixel p : image.pixels) {
    std::size_t i = 0;
    while (i < palette.size() && palette[i] != p) ++i;
    if (i == palette.size()) {
      // Exactly 256 colours still fit. The 257th would need index 256, which the cast to a byte
      // would turn into 0.
      if (palette.size() == 256) throw std::invalid_argument("more than 256 colours");
      palette.push_back(p);
    }
    indices.push_back(static_cast<std::uint8_t>(i));
  }
  return make_bmp8(image.width, image.height, indices, palette);
}

void patch_u16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  // at() throws std::out_of_range for an offset beyond the end, so a patch never makes the file
  // longer.
  bytes.at(offset) = static_cast<std::uint8_t>(value);
  bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void patch_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// ---------------------------------------------------------------------------
// Glyph-rectangle files

Bytes make_glyph_file(const GlyphRects& rects) {
  // The header is 16 zero bytes. Signed coordinates keep their two's complement bits through the
  // cast, so -1 is stored as four 0xFF bytes.
  Bytes out(16, 0);
  for (const GlyphRect& r : rects) {
    put_u32(out, static_cast<std::uint32_t>(r.left));
    put_u32(out, static_cast<std::uint32_t>(r.top));
    put_u32(out, static_cast<std::uint32_t>(r.right));
    put_u32(out, static_cast<std::uint32_t>(r.bottom));
  }
  return out;
}

GlyphRects grid_glyph_rects(int advance, int height) {
  GlyphRects rects{};
  for (int i = 0; i < 96; ++i) {
    const int left = (i % 16) * advance, top = (i / 16) * height;
    // Right and bottom are exclusive: they equal the left and top of the next cell. With advance
    // 10 and height 12, entry 33 (code 65) is in column 1, row 2, and gets 10, 24, 20, 36.
    rects[static_cast<std::size_t>(i)] = GlyphRect{left, top, left + advance, top + height};
  }
  return rects;
}

// ---------------------------------------------------------------------------
// JPEG pictures

namespace {

// libjpeg's errors come back here by longjmp (no C++ exception may cross its C frames);
// the caller then throws.
struct FixtureJpegError {
  // Must stay the first member: libjpeg only knows a pointer to this manager, and
  // fixture_error_exit casts it back to the whole struct.
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would end the process. libjpeg requires that this
// function does not return. The text is formatted before the jump because the caller destroys the
// codec object before it builds its exception.
void fixture_error_exit(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<FixtureJpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  std::longjmp(error->back, 1);
}

// Owns the buffer that jpeg_mem_dest allocates. It starts null so that libjpeg allocates with
// malloc, hence free in the destructor. Read bytes() only once libjpeg has ended the output
// (jpeg_finish_compress or jpeg_write_tables), as that is when the final pointer and size are
// stored.
struct MemoryOutput {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~MemoryOutput() { std::free(data); }
  Bytes bytes() const { return Bytes(data, data + size); }
};

// The samples of one picture row in the compressor's input colour space.
void fill_row(const TestImage& image, int y, JpegColour colour, std::vector<JSAMPLE>& row) {
  const int components = colour == JpegColour::kGrey ? 1 : colour == JpegColour::kCmyk ? 4 : 3;
  row.assign(static_cast<std::size_t>(image.width) * components, 0);
  for (int x = 0; x < image.width; ++x) {
    const Pixel p = image.at(x, y);
    const JSAMPLE r = static_cast<JSAMPLE>(p >> 16), g = static_cast<JSAMPLE>(p >> 8),
                  b = static_cast<JSAMPLE>(p);
    JSAMPLE* s = &row[static_cast<std::size_t>(x) * components];
    switch (colour) {
      case JpegColour::kRgb: s[0] = r; s[1] = g; s[2] = b; break;
      case JpegColour::kGrey: s[0] = g; break;
      case JpegColour::kCmyk:
        // Plain complements with no black: pixel 0x204060 becomes C 223, M 191, Y 159, K 0.
        s[0] = static_cast<JSAMPLE>(255 - r);
        s[1] = static_cast<JSAMPLE>(255 - g);
        s[2] = static_cast<JSAMPLE>(255 - b);
        s[3] = 0;
        break;
    }
  }
}

}  // namespace

Bytes make_jpeg(const TestImage& image, const JpegOptions& options) {
  jpeg_compress_struct cinfo;
  FixtureJpegError error;
  // The error manager has to be in place before jpeg_create_compress, which can already report an
  // error through it.
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = fixture_error_exit;
  // Declared before setjmp so that a jump back skips no destructor; both are destroyed normally
  // when the function returns or throws. Keep objects with destructors out of the code between
  // setjmp and the libjpeg calls.
  MemoryOutput output;
  std::vector<JSAMPLE> row;
  if (setjmp(error.back)) {
    jpeg_destroy_compress(&cinfo);
    throw std::runtime_error(std::string("make_jpeg: ") + error.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &output.data, &output.size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  switch (options.colour) {
    case JpegColour::kRgb: cinfo.input_components = 3; cinfo.in_color_space = JCS_RGB; break;
    case JpegColour::kGrey: cinfo.input_components = 1; cinfo.in_color_space = JCS_GRAYSCALE; break;
    case JpegColour::kCmyk: cinfo.input_components = 4; cinfo.in_color_space = JCS_CMYK; break;
  }
  // Needs the input colour space set above, and resets sampling, restart interval and scan script,
  // so the options below have to be applied after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, options.quality, TRUE);
  if (options.colour == JpegColour::kRgb) {
    // Chroma stays at 1x1 and the luma factors set the ratio: k444 gives 1x1, k422 gives 2x1, k420
    // gives 2x2. Grey and CMYK keep libjpeg's defaults, and options.sampling has no effect on
    // them.
    const int h = options.sampling == JpegSampling::k444 ? 1 : 2;
    const int v = options.sampling == JpegSampling::k420 ? 2 : 1;
    cinfo.comp_info[0].h_samp_factor = h;
    cinfo.comp_info[0].v_samp_factor = v;
    for (int c = 1; c < 3; ++c) {
      cinfo.comp_info[c].h_samp_factor = 1;
      cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  cinfo.restart_interval = static_cast<unsigned>(options.restart_interval);
  if (options.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline itself, so it serves as both the loop counter and
  // the row number.
  while (cinfo.next_scanline < cinfo.image_height) {
    fill_row(image, static_cast<int>(cinfo.next_scanline), options.colour, row);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return output.bytes();
}

Bytes make_jpeg_tables_only() {
  jpeg_compress_struct cinfo;
  FixtureJpegError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = fixture_error_exit;
  MemoryOutput output;
  if (setjmp(error.back)) {
    jpeg_destroy_compress(&cinfo);
    throw std::runtime_error(std::string("make_jpeg_tables_only: ") + error.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &output.data, &output.size);
  cinfo.image_width = 16;
  cinfo.image_height = 16;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Writes the tables that jpeg_set_defaults installed and ends the output itself, so no
  // jpeg_start_compress or jpeg_finish_compress is needed.
  jpeg_write_tables(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return output.bytes();
}

TestImage decode_jpeg_reference(const Bytes& jpeg) {
  jpeg_decompress_struct cinfo;
  FixtureJpegError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = fixture_error_exit;
  TestImage image;
  std::vector<JSAMPLE> row;
  if (setjmp(error.back)) {
    jpeg_destroy_decompress(&cinfo);
    throw std::runtime_error(std::string("decode_jpeg_reference: ") + error.message);
  }
  jpeg_create_decompress(&cinfo);
  // libjpeg reads straight from this vector without copying it, so it has to stay unchanged until
  // decoding ends.
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  // TRUE demands an image: a tables-only stream, such as make_jpeg_tables_only returns, is an
  // error here and ends in the throw above.
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  const int components = cinfo.output_components;
  // CMYK pictures come out with four components and are refused here. This throw starts in our own
  // frame, not inside libjpeg, so it needs no jump, but cinfo must be destroyed first.
  if (components != 1 && components != 3) {
    jpeg_destroy_decompress(&cinfo);
    throw std::runtime_error("decode_jpeg_reference: neither grey nor RGB");
  }
  // The output size is valid only after jpeg_start_decompress has worked it out.
  image.width = static_cast<int>(cinfo.output_width);
  image.height = static_cast<int>(cinfo.output_height);
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height, 0);
  row.assign(static_cast<std::size_t>(image.width) * components, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = static_cast<int>(cinfo.output_scanline);
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    for (int x = 0; x < image.width; ++x) {
      const JSAMPLE* s = &row[static_cast<std::size_t>(x) * components];
      // Multiplying by 0x010101 copies the grey byte into all three channels: 0x80 becomes
      // 0x808080.
      const Pixel p = components == 1 ? s[0] * 0x010101u
                                      : (Pixel{s[0]} << 16) | (Pixel{s[1]} << 8) | s[2];
      image.pixels[static_cast<std::size_t>(y) * image.width + x] = p;
    }
  }
  // libjpeg treats finishing before all rows have been read as an error, so the loop above has to
  // run to the last row.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return image;
}
