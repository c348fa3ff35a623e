// The asset archive "stuff.dat" and the loose files in "data/".
//
// Each call opens the archive afresh and walks its directory from the start.
// Everything the file says (entry count, offsets, sizes, name fields) is checked
// against the file's real size before use, so a damaged archive is a failure of
// the asset asked for, never a read outside a buffer. Only regular files are opened:
// a FIFO of one of these names is refused, never waited on.
#include "assets/archive.h"

#include "assets/archive_format.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/reason.h"
#include "base/rules.h"
#include "platform/files.h"

namespace {

enum class Lookup {
  kNoArchive,  // "stuff.dat" cannot be opened
  kFound,      // the stream stands at the entry's first byte
  kNotFound,   // a sound archive without that name; it has been closed
  kFailed,     // bad magic or damage; closed, reason recorded
};

struct Found {
  std::FILE* archive = nullptr;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};


Lookup archive_fail(std::FILE* file) {
  std::fclose(file);
  return Lookup::kFailed;
}

// Opens the archive and finds the first entry called name.
Lookup archive_lookup(const char* name, Found& found) {
  FileOpenResult opened;
  std::FILE* file = file_open_read(kArchiveName, &opened);
  if (opened == kFileNotRegular) {
    reason_set("%s is %s", kArchiveName, file_error());
    return Lookup::kFailed;
  }
  if (!file) return Lookup::kNoArchive;

  unsigned char header[kArchiveHeaderSize];
  const std::size_t got = std::fread(header, 1, sizeof header, file);
  if (!archive_has_magic(header, got)) {
    reason_set("%s does not begin with DATA", kArchiveName);
    return archive_fail(file);
  }
  if (got < sizeof header) {
    reason_set("%s ends inside its header", kArchiveName);
    return archive_fail(file);
  }
  const std::uint32_t count = archive_u32(header + 4);
  const std::int64_t file_size = file_length(file);
  if (file_size < 0 || archive_directory_end(count) > static_cast<std::uint64_t>(file_size)) {
    reason_set("%s says %u entries but ends inside its directory", kArchiveName,
               static_cast<unsigned>(count));
    return archive_fail(file);
  }
  if (std::fseek(file, static_cast<long>(kArchiveHeaderSize), SEEK_SET) != 0) {
    reason_set("cannot seek in %s", kArchiveName);
    return archive_fail(file);
  }

  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char raw[kArchiveEntrySize];
    if (std::fread(raw, 1, sizeof raw, file) != sizeof raw) {
      reason_set("cannot read the directory of %s", kArchiveName);
      return archive_fail(file);
    }
    ArchiveEntry entry;
    archive_read_entry(raw, entry);
    if (!entry.name_ended) {
      reason_set("entry %u of %s has a name without an end", static_cast<unsigned>(i), kArchiveName);
      return archive_fail(file);
    }
    if (!archive_names_match(entry.name, name)) continue;

    switch (archive_entry_place(entry, static_cast<std::uint64_t>(file_size))) {
      case ArchivePlace::kInside:
        break;
      case ArchivePlace::kOffsetTooLarge:
        reason_set("entry %s of %s starts beyond 2 GiB, outside the format", name, kArchiveName);
        return archive_fail(file);
      case ArchivePlace::kPastEnd:
        reason_set("entry %s of %s lies past its end", name, kArchiveName);
        return archive_fail(file);
    }
    if (std::fseek(file, static_cast<long>(entry.offset), SEEK_SET) != 0) {
      reason_set("cannot seek in %s", kArchiveName);
      return archive_fail(file);
    }
    found.archive = file;
    found.offset = entry.offset;
    found.size = entry.size;
    return Lookup::kFound;
  }
  std::fclose(file);
  return Lookup::kNotFound;
}

bool archive_regular_file_at(const char* path) {
  std::FILE* file = file_open_read(path, nullptr);
  if (file) std::fclose(file);
  return file != nullptr;
}

bool archive_folder_called_data(const char* folder) {
  const char* last = std::strrchr(folder, '/');
  const char* back = std::strrchr(folder, '\\');
  if (back && (!last || back > last)) last = back;
  last = last ? last + 1 : folder;
  for (std::size_t i = 0; i <= std::strlen(kDataFolder); ++i) {
    const char c = last[i] >= 'A' && last[i] <= 'Z' ? static_cast<char>(last[i] - 'A' + 'a') : last[i];
    if (c != kDataFolder[i]) return false;
  }
  return true;
}

// Appends to a text of size bytes of which used are taken, cutting at its end.
void append(char* out, std::size_t size, std::size_t& used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void append(char* out, std::size_t size, std::size_t& used, const char* format, ...) {
  if (used >= size) return;
  std::va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out + used, size - used, format, args);
  va_end(args);
  if (n > 0) used += static_cast<std::size_t>(n);
}

// What lies near the name that was missed, each as "; ..." (empty when nothing does):
// the asset in data/ by a name that differs only in case, the archive likewise or
// inside data/, a working folder that is itself a show's data/ folder, the asset
// beside the show instead of in data/.
void archive_near_misses(const char* name, Lookup lookup, char* out, std::size_t size) {
  out[0] = '\0';
  std::size_t used = 0;
  if (const char* other = file_other_case(kDataFolder, name)) {
    append(out, size, used, "; data/%s differs only in case: rename it %s", other, name);
  }
  if (lookup != Lookup::kNoArchive) return;
  if (const char* other = file_other_case(".", kArchiveName)) {
    append(out, size, used, "; %s differs only in case: rename it %s", other, kArchiveName);
  }
  char inside[64];
  std::snprintf(inside, sizeof inside, "%s/%s", kDataFolder, kArchiveName);
  if (archive_regular_file_at(inside)) append(out, size, used, "; %s belongs beside data/, not in it", inside);
  // A folder called data is a show's data/ folder started in; an asset beside the show
  // elsewhere is one put in the wrong place (bass.dll beside show.exe).
  if (archive_folder_called_data(file_working_folder())) {
    append(out, size, used, "; this looks like a data/ folder; start in the folder above");
  } else if (archive_regular_file_at(name)) {
    append(out, size, used, "; %s lies here, not in data/: the show reads data/%s", name, name);
  }
}

// The reason for an asset that load_asset does not look for in data/.
void archive_not_in(const char* name) {
  char path[1024];
  std::snprintf(path, sizeof path, "%s/%s", kDataFolder, name);
  reason_set("not in %s in %s%s", kArchiveName, file_working_folder(),
             archive_regular_file_at(path)
                 ? ", and data/ is read for it only when there is no stuff.dat (pack it in)"
                 : "");
}

std::FILE* archive_open_loose(const char* name, Lookup lookup, bool* missing = nullptr) {
  char path[1024];
  const int length = std::snprintf(path, sizeof path, "%s/%s", kDataFolder, name);
  FileOpenResult opened = kFileCannotOpen;
  std::FILE* file = (length > 0 && static_cast<std::size_t>(length) < sizeof path)
                        ? file_open_read(path, &opened)
                        : nullptr;
  const char* archive_state = lookup == Lookup::kNoArchive ? "no" : "not in";
  if (opened == kFileNotRegular) {
    reason_set("%s %s and data/%s is %s", archive_state, kArchiveName, name, file_error());
  } else if (!file) {
    char hints[512];
    archive_near_misses(name, lookup, hints, sizeof hints);
    reason_set("%s %s and no data/%s in %s%s", archive_state, kArchiveName, name, file_working_folder(), hints);
    if (missing) *missing = true;
  }
  return file;
}

// A block of size bytes from malloc; never null for size 0 unless memory is out.
void* archive_allocate(std::uint32_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) reason_set("out of memory for %u bytes", static_cast<unsigned>(size));
  return block;
}

}  // namespace

std::FILE* open_asset_sized(const char* name, std::uint64_t* size_out) {
  Found found;
  const Lookup lookup = archive_lookup(name, found);
  switch (lookup) {
    case Lookup::kFound:
      if (size_out) *size_out = found.size;
      return found.archive;
    case Lookup::kFailed: return nullptr;
    case Lookup::kNoArchive:
    case Lookup::kNotFound: break;
  }
  std::FILE* file = archive_open_loose(name, lookup);
  if (file && size_out) {
    const std::int64_t length = file_length(file);
    if (length < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
      reason_set("cannot tell the size of data/%s", name);
      std::fclose(file);
      return nullptr;
    }
    *size_out = static_cast<std::uint64_t>(length);
  }
  return file;
}

std::FILE* open_asset(const char* name) { return open_asset_sized(name, nullptr); }

void* load_asset(const char* name, std::uint32_t* size_out) {
  Found found;
  const Lookup lookup = archive_lookup(name, found);
  if (lookup == Lookup::kFailed) return nullptr;
  if (lookup == Lookup::kNotFound) {
    archive_not_in(name);
    return nullptr;
  }

  std::FILE* file = found.archive;
  std::uint32_t size = found.size;
  if (lookup == Lookup::kNoArchive) {
    file = archive_open_loose(name, lookup);
    if (!file) return nullptr;
    const std::int64_t length = file_length(file);
    if (length < 0 || length > std::int64_t{UINT32_MAX} || std::fseek(file, 0, SEEK_SET) != 0) {
      reason_set("cannot tell the size of data/%s", name);
      std::fclose(file);
      return nullptr;
    }
    size = static_cast<std::uint32_t>(length);
  }

  void* block = archive_allocate(size);
  if (!block) {
    std::fclose(file);
    return nullptr;
  }
  if (std::fread(block, 1, size, file) != size) {
    reason_set("cannot read all %u bytes", static_cast<unsigned>(size));
    std::free(block);
    std::fclose(file);
    return nullptr;
  }
  std::fclose(file);
  if (size_out) *size_out = static_cast<std::uint32_t>(size);
  return block;
}

AssetPlace asset_find(const char* name) {
  AssetPlace place;
  Found found;
  const Lookup lookup = archive_lookup(name, found);
  switch (lookup) {
    case Lookup::kFound:
      std::fclose(found.archive);
      place.from = AssetFrom::kArchive;
      place.offset = found.offset;
      place.size = found.size;
      return place;
    case Lookup::kFailed: return place;
    case Lookup::kNotFound:
      if (!rules_asset_falls_back(name)) {
        archive_not_in(name);
        place.missing = true;
        return place;
      }
      break;
    case Lookup::kNoArchive: break;
  }
  std::FILE* file = archive_open_loose(name, lookup, &place.missing);
  if (!file) return place;
  const std::int64_t length = file_length(file);
  std::fclose(file);
  if (length < 0) {
    reason_set("cannot tell the size of data/%s", name);
    return place;
  }
  place.from = AssetFrom::kFolder;
  place.size = static_cast<std::uint64_t>(length);
  return place;
}
