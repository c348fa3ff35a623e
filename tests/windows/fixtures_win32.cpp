// The test helpers of support/fixtures.h that differ by system, for the Windows build
// of the tests, which run under Wine.
#include "support/fixtures.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed() ^ GetCurrentProcessId());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::filesystem::path candidate = base / ("showtest." + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
  }
  if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

std::string audio_library_path() { return bin_path("bass.dll"); }

CommandRun run_command(const std::string& command) {
  CommandRun run;
  std::FILE* pipe = _popen(command.c_str(), "rb");
  if (!pipe) return run;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
  run.status = _pclose(pipe);
  return run;
}
