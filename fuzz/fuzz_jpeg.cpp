// load_jpeg_picture on a fuzzed stream (a real file, so a stream left open shows).
// The fuzzing build makes a fatal decoding error return null instead of ending the
// process. Pictures whose header claims more than 4 million pixels are skipped:
// decoding one would only measure how long libjpeg takes to fill it.
#include <csetjmp>
#include <cstring>

#include "assets/jpeg.h"
#include "fuzz_common.h"

#include <jpeglib.h>

namespace {

constexpr std::uint64_t kMaxPixels = 4u << 20;

struct HeaderError {
  jpeg_error_mgr mgr;
  std::jmp_buf back;
};

void header_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<HeaderError*>(cinfo->err)->back, 1);
}
void header_quiet(j_common_ptr, int) {}

// The header's size, or 0 when libjpeg cannot read a header (the loader's fatal path).
std::uint64_t claimed_pixels(const std::uint8_t* data, std::size_t size) {
  jpeg_decompress_struct cinfo;
  HeaderError error;
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = header_error_exit;
  error.mgr.emit_message = header_quiet;
  if (setjmp(error.back)) {
    jpeg_destroy_decompress(&cinfo);
    return 0;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  const std::uint64_t pixels = std::uint64_t{cinfo.image_width} * cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return pixels;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_work_dir("jpeg");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::mark_fds();
  if (size == 0 || claimed_pixels(data, size) > kMaxPixels) return 0;
  fuzz::write_whole("picture.jpg", data, size);
  std::FILE* stream = std::fopen("picture.jpg", "rb");
  if (!stream) fuzz::fail("cannot reopen the picture");
  std::int32_t width = -1, height = -1;
  Pixel* pixels = load_jpeg_picture(stream, &width, &height);
  if (pixels) {
    if (width <= 0 || height <= 0) fuzz::fail("a picture without a positive size");
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < count; i += 97) {
      if (pixels[i] >> 24) fuzz::fail("a pixel with a top byte");
    }
    if (pixels[count - 1] >> 24) fuzz::fail("a pixel with a top byte");
    std::free(pixels);
  }
  fuzz::check_no_fd_left("load_jpeg_picture");
  return 0;
}
