/*
 * Decodes and checks archive fields from bytes already in memory, with no file access and no
 * state. archive_read_entry only unpacks; whether the data range fits is a separate question for
 * archive_entry_place. Both name functions go through archive_fold, so they agree on what counts
 * as equal.
 */
#include "assets/archive_format.h"

#include <cstring>

std::uint32_t archive_u32(const unsigned char* bytes) {
  // Each byte is widened first: as a plain int, a top byte of 0x80 or more would overflow when
  // shifted by 24.
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
         (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

bool archive_has_magic(const unsigned char* bytes, std::size_t size) {
  return size >= sizeof kArchiveMagic && std::memcmp(bytes, kArchiveMagic, sizeof kArchiveMagic) == 0;
}

namespace {

// Only 'a'..'z' fold; bytes from 128 up must be equal as they stand, whatever any
// code page would make of them.
unsigned char archive_fold(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

bool archive_names_match(const char* a, const char* b) {
  for (std::size_t i = 0;; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (archive_fold(x) != archive_fold(y)) return false;
    // Zero folds to itself, so both names end here; "ab" against "abc" already failed at index 2.
    if (x == 0) return true;
  }
}

std::string archive_folded_name(const char* name) {
  std::string folded;
  for (std::size_t i = 0; name[i] != 0; ++i) folded += static_cast<char>(archive_fold(static_cast<unsigned char>(name[i])));
  return folded;
}

void archive_read_entry(const unsigned char* raw, ArchiveEntry& entry) {
  const void* nul = std::memchr(raw, 0, kArchiveNameField);
  // With no NUL all 24 bytes are the name, and the terminator goes in name[24].
  const std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - raw) : kArchiveNameField;
  std::memcpy(entry.name, raw, length);
  entry.name[length] = '\0';
  entry.name_ended = nul != nullptr;
  entry.offset = archive_u32(raw + kArchiveNameField);
  entry.size = archive_u32(raw + kArchiveNameField + 4);
}

ArchivePlace archive_entry_place(const ArchiveEntry& entry, std::uint64_t file_size) {
  if (entry.offset >= kArchiveOffsetLimit) return ArchivePlace::kOffsetTooLarge;
  // The sum is 64-bit so it cannot wrap; ending exactly at file_size still counts as inside.
  if (std::uint64_t{entry.offset} + entry.size > file_size) return ArchivePlace::kPastEnd;
  return ArchivePlace::kInside;
}
