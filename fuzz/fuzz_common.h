// What every fuzz target shares: a private working folder (the readers look up
// "stuff.dat" and "data/" relative to it), files written from the input, and a
// check that nothing the readers opened stays open.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// The lowest free descriptor at the start of the input: open() always takes the
// lowest free one, so a descriptor left open by a reader shows up as a higher number.
// (libFuzzer itself opens files between inputs, so it is taken afresh for each.)
inline int& fd_baseline() {
  static int value = -1;
  return value;
}

inline int lowest_free_fd() {
  const int fd = ::open("/dev/null", O_RDONLY);
  if (fd >= 0) ::close(fd);
  return fd;
}

// Moves into a fresh folder under TMPDIR (kept for the whole run) with a data/ folder.
inline void enter_work_dir(const char* tag) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-" + tag + ".XXXXXX";
  char* dir = ::mkdtemp(pattern.data());
  if (!dir || ::chdir(dir) != 0 || ::mkdir("data", 0700) != 0) {
    std::perror("fuzz: cannot make a working folder");
    std::abort();
  }
}

inline void mark_fds() { fd_baseline() = lowest_free_fd(); }

inline void check_no_fd_left(const char* what) {
  const int now = lowest_free_fd();
  if (now != fd_baseline()) {
    std::fprintf(stderr, "fuzz: %s left a file descriptor open (lowest free %d, was %d)\n", what,
                 now, fd_baseline());
    std::abort();
  }
}

inline void write_whole(const char* path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror(path);
    std::abort();
  }
}

inline void remove_quietly(const char* path) { std::remove(path); }

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace fuzz
