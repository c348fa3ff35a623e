// load_bmp_picture on a fuzzed stream. The stream is a real file, entered part-way
// as the archive's stream would be: the first input byte says how many bytes of
// the file lie before the picture, so the reader's relative seeks are exercised.
//
// Headers that claim a pixel block between 64 MB and the reader's 4 GB limit are
// skipped: the reader allocates the block before it reads a row, and under ASan
// each such allocation costs a tenth of a second without reaching new code.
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
  if (size >= 1 + skip + 26) {
    auto field = [&](std::size_t at) {
      const std::uint8_t* p = data + 1 + skip + at;
      return static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24));
    };
    const std::int32_t width = field(18), height = field(22);
    if (width > 0 && height > 0) {
      const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);  // below 2^62
      if (pixels > (std::uint64_t{16} << 20) && pixels <= UINT32_MAX / 4) return 0;
    }
  }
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
