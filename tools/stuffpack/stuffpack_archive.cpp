/*
 * Builds and parses asset archives in memory, and reads and writes files on disk. An archive is a
 * header, a directory of fixed-size entries and then the data; stuffpack_build lays it out in that
 * order, and stuffpack_parse walks the directory back and collects problems instead of stopping at
 * a bad entry. stuffpack_write_file fills a temporary file beside the target and puts it in the
 * target's place only when complete. The leftover functions recognise such files by the same name
 * pattern, and outside Windows the lock a writer holds tells a live one from an abandoned one.
 */
#include "stuffpack_archive.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <unordered_map>

#include "replace_file.h"

namespace {

// Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(StuffBytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The temporary files of writes of path are ".NAME.XXXXXX" in its folder.
std::filesystem::path temporary_pattern(const std::string& path) {
  // A bare name such as "a.dat" has no parent path, so "." stands in; stuffpack_leftovers needs a
  // folder it can open.
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  return (folder.empty() ? std::filesystem::path(".") : folder) / ("." + target.filename().string() + ".XXXXXX");
}

// For the target "a.dat", ".a.dat.Xy12Zq" matches and ".a.dat.old" does not, as exactly six
// letters or digits must follow the last dot.
bool is_temporary_of(const std::string& file_name, const std::string& target_name) {
  const std::string head = "." + target_name + ".";
  if (file_name.size() != head.size() + 6 || file_name.compare(0, head.size(), head) != 0) return false;
  for (std::size_t i = head.size(); i < file_name.size(); ++i) {
    const char c = file_name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

#ifdef _WIN32
// A file being written is open in that process without delete sharing: opening it
// for deletion fails, and that tells it is in use. Removal takes the same course.
bool leftover_in_use(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Only a sharing violation means in use; any other failure, such as a file already gone, counts
  // as not in use.
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
}

bool remove_leftover(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

// The open handle itself marks the file as in use here, so these two do nothing and the loop in
// stuffpack_write_file ends on its first file.
void lock_while_writing(int) {}
bool still_named(int) { return true; }
#else
// A write holds its temporary file under an exclusive lock (flock, released by the
// kernel when the writer ends, killed or not); a leftover is one nobody holds.
bool leftover_in_use(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO of
  // that name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB answers at once instead of waiting for the writer. If the lock is free, it is taken
  // for a moment and given up by the close.
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Removed only while this process holds its lock, so a writer that takes the lock
// afterwards finds its file gone (still_named) and starts over with a new one.
bool remove_leftover(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool removed = false;
  // The checks ask the open descriptor, after the lock is held. A link count of 0 means another
  // cleaner has already removed the file, so the path may no longer name it.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_uid == geteuid() && info.st_nlink > 0) {
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

// Waits for the lock, because a cleaner may be holding it for a moment. Call still_named only
// after this, when that cleaner has finished.
void lock_while_writing(int fd) { flock(fd, LOCK_EX); }
// False when a cleaner removed the file between its creation and the lock.
bool still_named(int fd) {
  // An unlinked file stays usable through its descriptor, so only the link count shows that its
  // name is gone.
  struct stat info {};
  return fstat(fd, &info) == 0 && info.st_nlink > 0;
}
#endif

}  // namespace

// Returns an empty string when the name is acceptable. stuffpack_build relies on the length limit
// when it copies a name into its fixed field, and on the NUL rule because names are compared as C
// strings.
std::string stuffpack_name_problem(const std::string& name) {
  if (name.empty()) return "an asset name cannot be empty";
  if (name.size() > kArchiveNameMax) {
    return "asset name \"" + stuffpack_printable(name) + "\" is " + std::to_string(name.size()) +
           " characters long; at most " + std::to_string(kArchiveNameMax) + " fit";
  }
  if (name.find('\0') != std::string::npos) return "asset name \"" + stuffpack_printable(name) + "\" holds a NUL";
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    return "asset name \"" + stuffpack_printable(name) + "\" has a folder part; asset names are plain file names";
  }
  if (name == "." || name == "..") return "asset name \"" + name + "\" is not a file name";
  return "";
}

bool stuffpack_build(const std::vector<StuffAsset>& assets, StuffBytes& out, std::string& error,
                     bool keep_duplicates) {
  for (std::size_t i = 0; i < assets.size(); ++i) {
    std::string problem = stuffpack_name_problem(assets[i].name);
    if (!problem.empty()) {
      error = problem;
      return false;
    }
    // Compares each name with all earlier ones, so the cost grows with the square of the count:
    // 1000 assets take up to 499500 comparisons. keep_duplicates skips the scan altogether.
    for (std::size_t j = 0; j < i && !keep_duplicates; ++j) {
      if (archive_names_match(assets[i].name.c_str(), assets[j].name.c_str())) {
        error = "asset name \"" + stuffpack_printable(assets[i].name) + "\" is given twice (as \"" +
                stuffpack_printable(assets[j].name) +
                "\"; names match without regard to case; --keep-duplicates packs both, and the show reads the first)";
        return false;
      }
    }
  }
  // Every offset must stay below 2^31, and every size fit 32 bits.
  std::uint64_t position = kArchiveHeaderSize + kArchiveEntrySize * static_cast<std::uint64_t>(assets.size());
  for (const StuffAsset& asset : assets) {
    // Only the start of an asset is held below the limit, so the last one may run past it. The
    // 64-bit sum keeps the test itself from wrapping.
    if (position >= kArchiveOffsetLimit || asset.data.size() > 0xFFFFFFFFull) {
      error = "the archive would be too large: asset \"" + stuffpack_printable(asset.name) +
              "\" would start beyond 2 GiB";
      return false;
    }
    position += asset.data.size();
  }

  // Nothing is written to out before all checks have passed, so a refused build leaves the
  // caller's bytes as they were.
  out.clear();
  out.reserve(static_cast<std::size_t>(position));
  out.insert(out.end(), std::begin(kArchiveMagic), std::end(kArchiveMagic));
  put_u32(out, static_cast<std::uint32_t>(assets.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(kArchiveHeaderSize + kArchiveEntrySize * assets.size());
  for (const StuffAsset& asset : assets) {
    // Zeroed anew for each asset, so the bytes after the name are NUL and nothing of the previous
    // name remains.
    std::uint8_t field[kArchiveNameField] = {};
    std::memcpy(field, asset.name.data(), asset.name.size());
    out.insert(out.end(), field, field + kArchiveNameField);
    put_u32(out, offset);
    put_u32(out, static_cast<std::uint32_t>(asset.data.size()));
    // Follows the running sum checked above, so every offset written fits. The addition after the
    // last asset may wrap, but its result is not used.
    offset += static_cast<std::uint32_t>(asset.data.size());
  }
  // The data must follow in directory order and without gaps, because the offsets were computed
  // that way: after an asset of 10 bytes the next starts 10 further on.
  for (const StuffAsset& asset : assets) out.insert(out.end(), asset.data.begin(), asset.data.end());
  return true;
}

std::vector<StuffLeftover> stuffpack_leftovers(const std::string& path) {
  std::vector<StuffLeftover> found;
  const std::filesystem::path pattern = temporary_pattern(path);
  const std::string target_name = std::filesystem::path(path).filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(pattern.parent_path(), ec), end;
  // A folder that cannot be opened gives an empty list. An error about a single file does not end
  // the scan, since the increment sets ec afresh before it is tested.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_of(name, target_name) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
#ifndef _WIN32
    struct stat info {};
    // lstat looks at the entry itself and not at what a link points to. Files of other users are
    // passed over, as remove_leftover would refuse them too.
    if (lstat(it->path().string().c_str(), &info) != 0 || info.st_uid != geteuid()) continue;
#endif
    StuffLeftover leftover;
    // Rebuilt from the caller's path, so that a bare target gives ".a.dat.Xy12Zq" without the "./"
    // of the pattern.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    leftover.path = (folder.empty() ? std::filesystem::path(name) : folder / name).string();
    leftover.size = it->file_size(ec);
    leftover.in_use = leftover_in_use(leftover.path);
    found.push_back(leftover);
  }
  std::sort(found.begin(), found.end(),
            [](const StuffLeftover& a, const StuffLeftover& b) { return a.path < b.path; });
  return found;
}

std::vector<StuffLeftover> stuffpack_remove_leftovers(const std::string& path) {
  std::vector<StuffLeftover> removed;
  for (const StuffLeftover& leftover : stuffpack_leftovers(path)) {
    // in_use is only a snapshot, so outside Windows remove_leftover tries the lock again. The
    // result holds just the files that were really removed.
    if (!leftover.in_use && remove_leftover(leftover.path)) removed.push_back(leftover);
  }
  return removed;
}

std::string stuffpack_leftover_words(const StuffLeftover& leftover, const std::string& target) {
  const std::string size = std::to_string(leftover.size) + " bytes";
  if (leftover.in_use) return leftover.path + " (" + size + "): " + target + " is being written right now";
  const std::string name = std::filesystem::path(target).filename().string();
  // The length test keeps the start position from going below zero, and a file named only ".dat"
  // does not count as an archive.
  const bool archive = name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0;
  return leftover.path + " (" + size + ") is left over from a write of " + target +
         " that was stopped; the next " +
         (archive ? "`stuffpack create " + target + "`" : "`stuffpack extract` of it") + " removes it (or delete it)";
}

// The target is not touched until all bytes are written and the temporary file is closed. Each
// failure after that file is made unlinks it before returning.
bool stuffpack_write_file(const std::string& path, const StuffBytes& bytes, std::string& error) {
  std::string pattern;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // Built again on each attempt, because mkstemp replaces the X's in place; afterwards pattern
    // holds the real name that the unlinks and file_replace need.
    pattern = temporary_pattern(path).string();
    fd = mkstemp(pattern.data());
    if (fd < 0) {
      error = "cannot create a temporary file next to \"" + path + "\": " + std::strerror(errno);
      return false;
    }
    lock_while_writing(fd);
    // A cleaner may have removed the file before the lock was taken, and the bytes would then go
    // to a file without a name. Attempts 0 to 9 can start over; the eleventh file is kept either
    // way, so the loop ends.
    if (!still_named(fd) && attempt < 10) {
      ::close(fd);
      fd = -1;
    }
  }
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than asked: with 10 left and 4 taken, p moves on by 4 and 6
    // remain. An interrupted call is repeated, while a result of 0 counts as failure so the loop
    // cannot spin.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write \"" + path + "\": " + std::strerror(errno);
      ::close(fd);
      ::unlink(pattern.c_str());
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // mkstemp gives access to the owner alone, so the mode is dealt with before the file takes the
  // target's name.
  file_usual_mode(fd);
  // Some file systems report a failed write only at close, so the result is checked before the
  // target is replaced.
  if (::close(fd) != 0) {
    error = "cannot write \"" + path + "\": " + std::strerror(errno);
    ::unlink(pattern.c_str());
    return false;
  }
  if (const std::string why = file_replace(pattern, path); !why.empty()) {
    error = "cannot replace \"" + path + "\": " + why;
    ::unlink(pattern.c_str());
    return false;
  }
  return true;
}

bool stuffpack_read_file(const std::string& path, StuffBytes& out, std::string& error) {
  std::error_code ec;
  // On some systems fopen opens a folder and only the read fails, so this gives the clearer
  // message. A missing path is simply not a folder here, and fopen reports it.
  if (std::filesystem::is_directory(path, ec)) {
    error = "\"" + path + "\" is a folder";
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot open \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  out.clear();
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and must
  // be asked before fclose.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    error = "cannot read \"" + path + "\"";
    return false;
  }
  return true;
}

// entries is cleared, but problems is added to, so messages the caller already has are kept.
void stuffpack_parse(const StuffBytes& archive, std::vector<StuffEntry>& entries,
                     std::vector<std::string>& problems) {
  entries.clear();
  if (!archive_has_magic(archive.data(), archive.size())) {
    problems.push_back(archive.size() < sizeof kArchiveMagic ? "the file is too short to begin with \"DATA\""
                                                              : "the file does not begin with \"DATA\"");
    return;
  }
  if (archive.size() < kArchiveHeaderSize) {
    problems.push_back("the file ends inside its header, before the entry count");
    return;
  }
  const std::uint32_t count = archive_u32(archive.data() + 4);
  const std::uint64_t directory_end = archive_directory_end(count);
  std::uint64_t present = count;
  if (directory_end > archive.size()) {
    // Counts whole entries only: room for two and a half gives 2. The loop is thus bounded by the
    // file's real length and not by the count it claims, and the entries that are there still get
    // read.
    present = (archive.size() - kArchiveHeaderSize) / kArchiveEntrySize;
    problems.push_back("the directory of " + std::to_string(count) + " entries needs " +
                       std::to_string(directory_end) + " bytes, but the file has " +
                       std::to_string(archive.size()));
  }
  // Every name read so far, inside the file or not, by its folded form: a million
  // entries are checked in one pass rather than against each other.
  std::unordered_map<std::string, std::string> seen;
  for (std::uint64_t i = 0; i < present; ++i) {
    ArchiveEntry raw;
    archive_read_entry(archive.data() + kArchiveHeaderSize + kArchiveEntrySize * i, raw);
    StuffEntry entry;
    entry.name = raw.name;
    entry.offset = raw.offset;
    entry.size = raw.size;
    std::string label = "entry " + std::to_string(i) + " (\"" + stuffpack_printable(entry.name) + "\")";
    if (!raw.name_ended) {
      problems.push_back(label + ": its name has no NUL within its 24 bytes");
    }
    // An entry in a bad place is still listed, with inside set to false, so a caller must look at
    // that before using its offset and size.
    switch (archive_entry_place(raw, archive.size())) {
      case ArchivePlace::kInside:
        break;
      case ArchivePlace::kOffsetTooLarge:
        problems.push_back(label + ": offset " + std::to_string(entry.offset) + " is 2^31 or more");
        entry.inside = false;
        break;
      case ArchivePlace::kPastEnd:
        problems.push_back(label + ": its data (offset " + std::to_string(entry.offset) + ", size " +
                           std::to_string(entry.size) + ") reaches beyond the end of the file (" +
                           std::to_string(archive.size()) + " bytes)");
        entry.inside = false;
        break;
    }
    // emplace leaves an existing key alone, so the map keeps the first holder. If entries 0, 3 and
    // 5 share a folded name, both 3 and 5 are reported against 0.
    const auto [earlier, first] = seen.emplace(archive_folded_name(entry.name.c_str()), entry.name);
    if (!first) {
      entry.reachable = false;
      problems.push_back(label + ": the name is already taken by an earlier entry (\"" +
                         stuffpack_printable(earlier->second) + "\"), so the show never reaches this one");
    }
    entries.push_back(entry);
  }
}

// Makes a name fit for one line of a message: a line feed becomes \x0A. The unsigned char matters,
// since a negative char would print as more than two hex digits. A backslash passes unchanged, so
// the text cannot be turned back reliably.
std::string stuffpack_printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}
