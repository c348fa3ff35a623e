// stuffpack's archive reading on fuzzed bytes, held against the show's own lookup:
// when stuffpack finds nothing wrong with an archive, the show must find every
// entry by its name with exactly the bytes stuffpack says it holds.
#include <cstring>
#include <string>
#include <vector>

#include "assets/archive.h"
#include "fuzz_common.h"
#include "stuffpack_archive.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::enter_work_dir("stuffpack");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::mark_fds();
  const StuffBytes archive(data, data + size);
  std::vector<StuffEntry> entries;
  std::vector<std::string> problems;
  stuffpack_parse(archive, entries, problems);
  for (const StuffEntry& e : entries) {
    if (e.name.size() > kArchiveNameField) fuzz::fail("a name longer than its field");
    if (e.inside && std::uint64_t{e.offset} + e.size > size) fuzz::fail("inside, but past the end");
  }
  if (!problems.empty()) return 0;

  fuzz::write_whole("stuff.dat", data, size);
  for (const StuffEntry& e : entries) {
    if (!e.reachable || !e.inside) fuzz::fail("an unmarked problem");
    std::uint32_t got_size = 0;
    void* block = load_asset(e.name.c_str(), &got_size);
    if (!block) fuzz::fail("stuffpack reads an entry the show cannot load");
    if (got_size != e.size || (e.size && std::memcmp(block, data + e.offset, e.size) != 0))
      fuzz::fail("the show loads other bytes than stuffpack reads");
    std::free(block);
    std::FILE* stream = open_asset(e.name.c_str());
    if (!stream) fuzz::fail("stuffpack reads an entry the show cannot open");
    std::vector<std::uint8_t> head(e.size);
    if (std::fread(head.data(), 1, head.size(), stream) != head.size() ||
        (e.size && std::memcmp(head.data(), data + e.offset, e.size) != 0))
      fuzz::fail("the show's stream does not start with the entry's bytes");
    std::fclose(stream);
  }
  fuzz::check_no_fd_left("the show's lookup");
  return 0;
}
