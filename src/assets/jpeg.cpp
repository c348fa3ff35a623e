// JPEG pictures, decoded with the system's libjpeg one row at a time.
//
// libjpeg's error_exit must not return into the library, so a fatal decoding error
// jumps back to load_jpeg_picture, which frees what it took, closes the stream and
// returns null with libjpeg's message as the reason. Nothing between the jump and
// its target holds an object with a destructor.
#include "assets/jpeg.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Before jpeglib.h, whose TRUE and FALSE macros would break the platform's constants.
#include "assets/file_kind.h"
#include "base/reason.h"
#include "picture/convert.h"
#include "platform/win32.h"

#include <jpeglib.h>
#include <jerror.h>

namespace {

// The first bytes of the stream being decoded, to name a file of another kind.
unsigned char jpeg_head[16];
std::size_t jpeg_head_size = 0;
JpegSizeCheck jpeg_size_check = nullptr;
std::int32_t jpeg_row_limit = 0;

// A picture coded in several scans (progressive, say) is held whole inside libjpeg
// before its first row comes out; this bounds what a header that claims a huge
// picture can make it take. 800 x 8192 rows of 4:4:4 coefficients fit.
constexpr long kDecoderMemory = 48L << 20;

// libjpeg-turbo stores an output row that starts on a 32-byte boundary with
// non-temporal stores, and reading such a row straight back costs about as much
// as the decode itself. A row a few bytes off that boundary is stored normally.
constexpr std::size_t kRowSkew = 4;

// The error manager with the way back into load_jpeg_picture.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};
// The block being filled, outside the frame of setjmp so that it survives the jump.
Pixel* jpeg_block = nullptr;

// libjpeg's "Not a JPEG file: starts with 0x89 0x50" for a file of another kind
// says what it is first, from the bytes the loader peeked at; libjpeg's own words
// follow.
constexpr std::size_t kMessageMax = JMSG_LENGTH_MAX + 128;

void jpeg_message(j_common_ptr cinfo, char (&message)[kMessageMax]) {
  char plain[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, plain);
  std::snprintf(message, sizeof message, "%s", plain);
  if (cinfo->err->msg_code == JERR_NO_BACKING_STORE) {
    std::snprintf(message, sizeof message,
                  "a picture coded in several scans that needs more than %ld MB to decode",
                  kDecoderMemory >> 20);
    return;
  }
  if (cinfo->is_decompressor == 0 || cinfo->err->msg_code != JERR_NO_SOI) return;
  if (const char* kind = file_kind(jpeg_head, jpeg_head_size)) {
    std::snprintf(message, sizeof message, "this is %s, not a JPEG (%s)", kind, plain);
  }
}

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  char message[kMessageMax];
  jpeg_message(cinfo, message);
  reason_set("%s", message);
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->back, 1);
}

void jpeg_convert_grey(const JSAMPLE* row, Pixel* out, std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) out[x] = row[x] * 0x010101u;
}

// The whole decode, after the error manager is in place. Returns the block, or
// null (decoder destroyed) when the picture is refused or memory is short.
Pixel* jpeg_decode(jpeg_decompress_struct& cinfo, std::int32_t* width_out,
                   std::int32_t* height_out, Pixel** block_out) {
  jpeg_read_header(&cinfo, TRUE);
  if (cinfo.out_color_space != JCS_RGB && cinfo.out_color_space != JCS_GRAYSCALE) {
    if (cinfo.out_color_space == JCS_CMYK || cinfo.out_color_space == JCS_YCCK) {
      // Print shops' pictures: the fix is one conversion away.
      reason_set("a CMYK JPEG (%d colour components, only 1 or 3 are shown): convert it to RGB with "
                 "`convert IN.jpg -colorspace sRGB OUT.jpg`",
                 cinfo.num_components);
    } else {
      reason_set("JPEG with %d colour components (only 1 or 3 are shown)", cinfo.num_components);
    }
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }

  const std::size_t width = cinfo.image_width, height = cinfo.image_height;
  // Refused from the header alone: a damaged header can claim gigabytes of pixels.
  if (jpeg_size_check &&
      !jpeg_size_check(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height))) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  // Only the rows that are kept are decoded and given memory.
  const std::size_t kept =
      jpeg_row_limit > 0 && height > static_cast<std::size_t>(jpeg_row_limit)
          ? static_cast<std::size_t>(jpeg_row_limit)
          : height;
  // Up to 65500 x 65500 pixels: more than a 32-bit size_t holds.
  const bool sizable = std::uint64_t{width} * kept <= SIZE_MAX / sizeof(Pixel);
  Pixel* pixels =
      sizable ? static_cast<Pixel*>(std::malloc(width * kept * sizeof(Pixel))) : nullptr;
  if (!pixels) {
    reason_set("out of memory for a %u x %u picture", static_cast<unsigned>(width),
               static_cast<unsigned>(kept));
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  *block_out = pixels;
  if (width_out) *width_out = static_cast<std::int32_t>(width);
  if (height_out) *height_out = static_cast<std::int32_t>(height);

  jpeg_start_decompress(&cinfo);
  const std::size_t components = static_cast<std::size_t>(cinfo.output_components);
  const JDIMENSION row_samples =
      static_cast<JDIMENSION>(cinfo.output_width * components + kRowSkew + 32);
  JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                               JPOOL_IMAGE, row_samples, 1);
  JSAMPROW row = rows[0] + kRowSkew;

  Pixel* out = pixels;
  while (cinfo.output_scanline < kept) {
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (components == 3) {
      convert_rgb_in(row, out, cinfo.output_width);
    } else {
      jpeg_convert_grey(row, out, cinfo.output_width);
    }
    out += width;
  }
  // The rows below those kept are never decoded; the decoder is let go as it stands.
  if (kept == height) jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return pixels;
}

}  // namespace

void jpeg_set_size_check(JpegSizeCheck check) { jpeg_size_check = check; }

void jpeg_set_row_limit(std::int32_t rows) { jpeg_row_limit = rows > 0 ? rows : 0; }

Pixel* load_jpeg_picture(std::FILE* stream, std::int32_t* width_out, std::int32_t* height_out) {
  if (!stream) return nullptr;  // open_asset has said why

  jpeg_decompress_struct cinfo{};
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  jpeg_block = nullptr;
  if (setjmp(errors.back)) {
    jpeg_destroy_decompress(&cinfo);
    std::free(jpeg_block);
    jpeg_block = nullptr;
    std::fclose(stream);
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kDecoderMemory;
  // Read and stepped back over (a relative seek, as inside the archive): the
  // decoder still starts at the asset's first byte.
  jpeg_head_size = std::fread(jpeg_head, 1, sizeof jpeg_head, stream);
  if (jpeg_head_size > 0 && std::fseek(stream, -static_cast<long>(jpeg_head_size), SEEK_CUR) != 0) {
    jpeg_head_size = 0;
  }
  jpeg_stdio_src(&cinfo, stream);
  Pixel* pixels = jpeg_decode(cinfo, width_out, height_out, &jpeg_block);
  jpeg_block = nullptr;
  std::fclose(stream);
  return pixels;
}
