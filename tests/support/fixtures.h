// Small helpers for tests: a fresh working folder per test, and files made in code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Makes a new empty folder under the system's temporary folder, changes the working
// directory into it, and on destruction goes back and removes it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

void write_file(const std::string& path, const Bytes& bytes);
void write_file(const std::string& path, const std::string& text);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
// Lengthens the file at path to size bytes without writing them (a sparse file where
// the file system has them); the system's reason when it cannot.
bool grow_file(const std::string& path, std::uint64_t size, std::string& error);

void put_u16(Bytes& out, std::uint32_t value);
void put_u32(Bytes& out, std::uint32_t value);

// Where the build put the programs and the audio library.
std::string bin_path(const std::string& name);
// The built audio library, the content of the asset "bass.dll".
std::string audio_library_path();

// A shell command's exit status (-1 when it died from a signal) and what it wrote
// to its standard output (add 2>&1 to the command for its errors too).
struct CommandRun {
  int status = -1;
  std::string output;
};
CommandRun run_command(const std::string& command);
