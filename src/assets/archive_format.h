// The asset archive's format, for the show that reads "stuff.dat" and for stuffpack,
// which writes and checks it. All integers little-endian:
//   0   4          magic "DATA"
//   4   4          entry count
//   8   32 each    directory entries: 24-byte name field (the name, NUL-ended inside
//                  the field), offset from the start of the file, size
//   ... the assets' bytes, found only through their entries
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/rules.h"  // kArchiveName

inline constexpr unsigned char kArchiveMagic[4] = {'D', 'A', 'T', 'A'};
constexpr std::size_t kArchiveHeaderSize = 8;
constexpr std::size_t kArchiveEntrySize = 32;
constexpr std::size_t kArchiveNameField = 24;
constexpr std::size_t kArchiveNameMax = kArchiveNameField - 1;
// Offsets lie below 2^31: a reader whose seek takes a 32-bit long (Windows) reaches
// no further, so an entry beyond it is damage, never read.
constexpr std::uint64_t kArchiveOffsetLimit = std::uint64_t{1} << 31;

std::uint32_t archive_u32(const unsigned char* bytes);

// The first four bytes are the magic (size: how many there are).
bool archive_has_magic(const unsigned char* bytes, std::size_t size);

// Where the directory of count entries ends, counted from the start of the file.
constexpr std::uint64_t archive_directory_end(std::uint32_t count) {
  return kArchiveHeaderSize + kArchiveEntrySize * std::uint64_t{count};
}

// Two names are the same asset: ASCII letters without regard to case, every other
// byte (128 to 255 too) equal as it stands, both compared whole up to their NUL.
bool archive_names_match(const char* a, const char* b);
// The name as matching compares it: two names match exactly when their folded forms
// are equal, so a set of folded names finds an earlier match in one look-up.
std::string archive_folded_name(const char* name);

// One directory entry as the file has it.
struct ArchiveEntry {
  char name[kArchiveNameField + 1];  // the field's bytes up to its NUL, NUL-ended
  bool name_ended;                   // the field holds a NUL
  std::uint32_t offset;
  std::uint32_t size;
};
void archive_read_entry(const unsigned char* raw, ArchiveEntry& entry);

// Where an entry's data lies in a file of file_size bytes.
enum class ArchivePlace {
  kInside,
  kOffsetTooLarge,  // offset of 2^31 or more
  kPastEnd,         // the data reaches beyond the end of the file
};
ArchivePlace archive_entry_place(const ArchiveEntry& entry, std::uint64_t file_size);
