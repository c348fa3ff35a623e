#include "stuffpack_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "replace_file.h"

namespace {

void put_u32(StuffBytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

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

bool stuffpack_build(const std::vector<StuffAsset>& assets, StuffBytes& out, std::string& error) {
  for (std::size_t i = 0; i < assets.size(); ++i) {
    std::string problem = stuffpack_name_problem(assets[i].name);
    if (!problem.empty()) {
      error = problem;
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (archive_names_match(assets[i].name.c_str(), assets[j].name.c_str())) {
        error = "asset name \"" + stuffpack_printable(assets[i].name) + "\" is given twice (as \"" +
                stuffpack_printable(assets[j].name) + "\"; names match without regard to case)";
        return false;
      }
    }
  }
  // Every offset must stay below 2^31, and every size fit 32 bits.
  std::uint64_t position = kArchiveHeaderSize + kArchiveEntrySize * static_cast<std::uint64_t>(assets.size());
  for (const StuffAsset& asset : assets) {
    if (position >= kArchiveOffsetLimit || asset.data.size() > 0xFFFFFFFFull) {
      error = "the archive would be too large: asset \"" + stuffpack_printable(asset.name) +
              "\" would start beyond 2 GiB";
      return false;
    }
    position += asset.data.size();
  }

  out.clear();
  out.reserve(static_cast<std::size_t>(position));
  out.insert(out.end(), std::begin(kArchiveMagic), std::end(kArchiveMagic));
  put_u32(out, static_cast<std::uint32_t>(assets.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(kArchiveHeaderSize + kArchiveEntrySize * assets.size());
  for (const StuffAsset& asset : assets) {
    std::uint8_t field[kArchiveNameField] = {};
    std::memcpy(field, asset.name.data(), asset.name.size());
    out.insert(out.end(), field, field + kArchiveNameField);
    put_u32(out, offset);
    put_u32(out, static_cast<std::uint32_t>(asset.data.size()));
    offset += static_cast<std::uint32_t>(asset.data.size());
  }
  for (const StuffAsset& asset : assets) out.insert(out.end(), asset.data.begin(), asset.data.end());
  return true;
}

bool stuffpack_write_file(const std::string& path, const StuffBytes& bytes, std::string& error) {
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  std::string pattern = ((folder.empty() ? std::filesystem::path(".") : folder) /
                         ("." + target.filename().string() + ".XXXXXX"))
                            .string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) {
    error = "cannot create a temporary file next to \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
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
  file_usual_mode(fd);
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
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    error = "cannot read \"" + path + "\"";
    return false;
  }
  return true;
}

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
    present = (archive.size() - kArchiveHeaderSize) / kArchiveEntrySize;
    problems.push_back("the directory of " + std::to_string(count) + " entries needs " +
                       std::to_string(directory_end) + " bytes, but the file has " +
                       std::to_string(archive.size()));
  }
  std::vector<std::string> seen;  // every name read so far, inside the file or not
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
    for (const std::string& earlier : seen) {
      if (archive_names_match(earlier.c_str(), entry.name.c_str())) {
        entry.reachable = false;
        problems.push_back(label + ": the name is already taken by an earlier entry (\"" +
                           stuffpack_printable(earlier) + "\"), so the show never reaches this one");
        break;
      }
    }
    seen.push_back(entry.name);
    entries.push_back(entry);
  }
}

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
