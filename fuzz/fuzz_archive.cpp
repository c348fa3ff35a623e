// The show's asset lookup (open_asset / load_asset) on a fuzzed "stuff.dat".
// Looked up: the eight asset names, a name only data/ holds, and the first names
// the fuzzed directory itself holds, so matching entries are reached too.
#include <cstring>
#include <string>
#include <vector>

#include "assets/archive.h"
#include "fuzz_common.h"

namespace {

const char* const kNames[] = {"lmvend.jpg", "kobu.jpg",  "nax.jpg",    "font.bmp",
                              "font.bmp.fan", "lmv26.txt", "lmvend.mp3", "bass.dll",
                              "loose.txt"};

void look_up(const std::string& name, std::size_t archive_size) {
  // A stream at the entry runs on to the archive's end (or is a loose file).
  if (std::FILE* stream = open_asset(name.c_str())) {
    unsigned char buffer[4096];
    std::size_t total = 0;
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, stream)) total += got;
    std::fclose(stream);
    if (total > archive_size && name != "loose.txt") fuzz::fail("stream longer than the archive");
  }
  std::uint32_t size = 0xDEADBEEF;
  if (void* block = load_asset(name.c_str(), &size)) {
    if (size > archive_size) fuzz::fail("asset larger than the archive");
    if (size) std::memset(block, 0, size);  // the block must be as large as it says
    std::free(block);
  }
  fuzz::check_no_fd_left(name.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_work_dir("archive");
  const std::uint8_t loose[] = "loose\n";
  fuzz::write_whole("data/loose.txt", loose, sizeof loose - 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::mark_fds();
  fuzz::write_whole("stuff.dat", data, size);
  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  // Up to four names of the fuzzed directory (each field cut at its NUL or 24 bytes).
  for (std::size_t i = 0; i < 4 && 8 + 32 * (i + 1) <= size; ++i) {
    const char* field = reinterpret_cast<const char*>(data + 8 + 32 * i);
    names.emplace_back(field, strnlen(field, 24));
  }
  for (const std::string& name : names) look_up(name, size);
  return 0;
}
