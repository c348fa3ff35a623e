// load_bmp_picture on a fuzzed stream. The stream is a real file, entered part-way
// as the archive's stream would be: the first input byte says how many bytes of
// the file lie before the picture, so the reader's relative seeks are exercised.
#include <cstring>

#include "assets/font.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_work_dir("bmp");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::mark_fds();
  if (size < 1) return 0;
  const std::size_t skip = data[0] % 16;
  fuzz::write_whole("picture.bmp", data + 1, size - 1);
  std::FILE* stream = std::fopen("picture.bmp", "rb");
  if (!stream) fuzz::fail("cannot reopen the picture");
  if (std::fseek(stream, static_cast<long>(skip), SEEK_SET) != 0) fuzz::fail("seek");
  std::int32_t width = -1, height = -1;
  Pixel* pixels = load_bmp_picture(stream, &width, &height);
  if (pixels) {
    if (width <= 0 || height <= 0) fuzz::fail("a picture without a positive size");
    // Every pixel of the reported size must be there (ASan checks the block's bounds).
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    volatile Pixel sum = 0;
    sum = sum + pixels[0] + pixels[count - 1];
    std::free(pixels);
  }
  fuzz::check_no_fd_left("load_bmp_picture");
  return 0;
}
