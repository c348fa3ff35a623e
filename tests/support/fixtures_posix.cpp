// The test helpers of support/fixtures.h that differ by system, for Linux.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/fixtures.h"

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string and
  // holds the folder's real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "showtest.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

bool grow_file(const std::string& path, std::uint64_t size, std::string& error) {
  // truncate sets the length exactly, so a smaller size would cut the file, and a missing file is
  // an error.
  if (truncate(path.c_str(), static_cast<off_t>(size)) == 0) return true;
  error = std::strerror(errno);
  return false;
}

std::string audio_library_path() { return bin_path("libshow_audio.so"); }

CommandRun run_command(const std::string& command) {
  CommandRun run;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  // The output is read to its end before this wait, so the command cannot stay blocked on a full
  // pipe.
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
