// The test helpers of support/fixtures.h that differ by system, for the Windows build
// of the tests, which run under Wine.
#include "support/fixtures.h"

#include <windows.h>
#include <winioctl.h>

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

// Not std::filesystem::resize_file: it goes through mingw-w64's ftruncate64, whose
// free-space check walks the volumes and, when the walk cannot start (as while
// Wine's mount manager is still starting), calls FindNextVolumeW on an invalid
// handle and faults.
bool grow_file(const std::string& path, std::uint64_t size, std::string& error) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot open " + path + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  DWORD returned = 0;
  // Sparse where NTFS can; a file system without sparse files still grows it.
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  const bool grown = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  if (!grown) error = "cannot lengthen " + path + " (error " + std::to_string(GetLastError()) + ")";
  CloseHandle(file);
  return grown;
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
