/*
 * Names a file's kind by comparing its leading bytes with known signatures, reading no more than
 * size bytes. Formats told by bytes further in are tested first; the others go through a table
 * where the first match wins. The results are string literals, so nobody frees them.
 */
#include "assets/file_kind.h"

#include <cstring>

#include "assets/archive_format.h"

namespace {

// The length is kept beside the bytes because a signature may contain a NUL, where strlen would
// stop.
struct Signature {
  const char* bytes;
  std::size_t length;
  const char* kind;
};

// The whole signature when that many bytes are given, else as much of it as there
// is (at least two bytes): a decoder may have kept only the first two.
bool matches(const unsigned char* head, std::size_t size, const Signature& s) {
  // Given only FF D8, n is 2 and the three-byte JPEG signature still matches.
  const std::size_t n = size < s.length ? size : s.length;
  return n >= 2 && std::memcmp(head, s.bytes, n) == 0;
}

}  // namespace

const char* file_kind(const unsigned char* head, std::size_t size) {
  if (!head || size < 2) return nullptr;
  // With fewer than 12 bytes, or another form name at byte 8, the file falls through to the
  // table's general RIFF entry.
  if (size >= 12 && std::memcmp(head, "RIFF", 4) == 0) {
    if (std::memcmp(head + 8, "WAVE", 4) == 0) return "a WAV sound";
    if (std::memcmp(head + 8, "WEBP", 4) == 0) return "a WebP image";
    if (std::memcmp(head + 8, "AVI ", 4) == 0) return "an AVI video";
  }
  if (size >= 8 && std::memcmp(head + 4, "ftyp", 4) == 0) return "an MP4 or M4A file";
  // In "II*" the fourth byte compared is the literal's own closing NUL.
  static const Signature signatures[] = {
      {"\xFF\xD8\xFF", 3, "a JPEG image"},
      {"\x89PNG\r\n\x1A\n", 8, "a PNG image"},
      {"GIF8", 4, "a GIF image"},
      {"BM", 2, "a BMP image"},
      {"II*", 4, "a TIFF image"},
      {"MM\0*", 4, "a TIFF image"},
      {"RIFF", 4, "a RIFF file (a WAV sound, a WebP image or an AVI video)"},
      {"OggS", 4, "an Ogg file (Vorbis or Opus sound)"},
      {"fLaC", 4, "a FLAC sound"},
      {"ID3", 3, kMp3Kind},
      {"\xFF\xFB", 2, kMp3Kind},
      {"\xFF\xFA", 2, kMp3Kind},
      {"\xFF\xF3", 2, kMp3Kind},
      {"\xFF\xF2", 2, kMp3Kind},
      {"\xFF\xE3", 2, kMp3Kind},
      {"MZ", 2, "a Windows program or DLL"},
      {"\x7F" "ELF", 4, "a Linux program or library"},
      {"PK\x03\x04", 4, "a ZIP archive"},
      {reinterpret_cast<const char*>(kArchiveMagic), sizeof kArchiveMagic, "a stuff.dat archive"},
      {"%PDF", 4, "a PDF document"},
  };
  for (const Signature& s : signatures) {
    if (matches(head, size, s)) return s.kind;
  }
  return nullptr;
}
