// The test helpers of support/fixtures.h that read the same on every system; the
// temporary folder, the audio library's name and running a command are each
// system's own (fixtures_posix.cpp, windows/fixtures_win32.cpp).
#include "support/fixtures.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// The working directory moves back first, because the folder being removed would otherwise still
// be the current one. The error_code overloads keep a failure in either step from throwing out of
// the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One test at the end covers a failed open too, because a stream that did not open stays failed
  // through the write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::string& text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Low byte first, and bits above the sixteenth are dropped: 0x12345 is appended as 45 23.
// Appending lets calls be chained to build a file field by field.
void put_u16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string bin_path(const std::string& name) { return std::string(SHOW_BIN_DIR) + "/" + name; }
