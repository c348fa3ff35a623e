/*
 * Judges a folder from what lies in and around it, and tells whether files can be made there. The
 * checks answer with a phrase for a message, or an empty string when there is nothing to report.
 * The library check first looks at what already stands at the file's name, then falls back on
 * making and removing a probe file; it has one form for Windows and one for POSIX. An empty dir
 * means the current folder throughout.
 */
#include "show_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

bool equal_ignoring_case(const std::string& a, const char* b) {
  // Equal lengths are settled first, so b[i] below stays inside b. Only ASCII letters are folded;
  // other bytes must match exactly.
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string show_folder_data_like(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = dir.empty() ? fs::path(".") : fs::path(dir);
  std::string loose;
  int found = 0;
  for (const char* name : kShowAssetNames) {
    if (!fs::is_regular_file(base / name, ec)) continue;
    // Every asset is counted but only the first two are named: five found give two names and " and
    // 3 more assets".
    if (++found <= 2) loose += (loose.empty() ? "" : ", ") + std::string(name);
  }
  if (found > 2) loose += " and " + std::to_string(found - 2) + " more assets";
  // A path such as "." has no useful last name until it is made absolute and resolved. Links are
  // followed too, so the name compared is that of the real folder.
  const fs::path full = fs::weakly_canonical(fs::absolute(base, ec), ec);
  const bool named_data = equal_ignoring_case(full.filename().string(), kDataFolder);
  const bool parent_has_archive = fs::exists(full.parent_path() / kArchiveName, ec);
  const bool is_show = fs::exists(base / kArchiveName, ec) || fs::is_directory(base / kDataFolder, ec);
  if (named_data && parent_has_archive) {
    return std::string("it is called ") + kDataFolder + " and the folder above holds " + kArchiveName +
           (loose.empty() ? "" : "; it holds " + loose);
  }
  // Loose assets alone are no sign when the archive or a data folder stands beside them, unless
  // the folder itself bears the data name.
  if (!loose.empty() && (named_data || !is_show)) {
    return "it holds " + loose + " itself, not in a " + kDataFolder + "/ folder";
  }
  return "";
}

std::string show_folder_above(const std::string& dir) {
  // Works on the text of the path alone, without touching the disk, so links are not resolved.
  std::filesystem::path path = std::filesystem::path(dir.empty() ? "." : dir).lexically_normal();
  if (!path.empty() && path.filename().empty()) path = path.parent_path();  // a trailing separator
  // Cutting off the last part would be wrong here: ".." would become "." instead of "../..". Going
  // up is done by adding another "..".
  if (path == "." || path.filename() == "..") return (path / "..").lexically_normal().string();
  const std::filesystem::path above = path.parent_path();
  return above.empty() ? "." : above.string();
}

#ifdef _WIN32
#include "replace_file.h"

std::string folder_cannot_create(const std::string& dir) {
  const std::string base = (dir.empty() ? std::string(".") : dir) + "/.show-probe-" +
                           std::to_string(GetCurrentProcessId()) + "-";
  for (unsigned attempt = 0;; ++attempt) {
    const std::string probe = base + std::to_string(GetTickCount() + attempt);
    // CREATE_NEW fails on a taken name instead of opening it, and the delete-on-close flag makes
    // CloseHandle remove the probe. Only a name clash leads to another try with the next number;
    // other errors are returned at once.
    HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return "";
    }
    const DWORD code = GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt >= 100) {
      return windows_error_text(code);
    }
  }
}

std::string show_folder_unwritable(const std::string& dir) {
  const std::string base = dir.empty() ? std::string(".") : dir;
  const std::string library = base + "/" + kShowLibraryFile;
  // What the show cannot remove at that name: a folder with files in it. Windows has
  // no sticky bit; another user's file shows as the folder refusing new files.
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a full folder is no obstacle. An is_empty
  // that fails yields false, so an unreadable folder counts as full.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(library, ec)) &&
      !std::filesystem::is_empty(library, ec)) {
    return std::string(kShowLibraryFile) + " there is a folder with files in it";
  }
  const std::string why = folder_cannot_create(base);
  return why.empty() ? why : "cannot create a file there: " + why;
}
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string folder_cannot_create(const std::string& dir) {
  std::string probe = (dir.empty() ? std::string(".") : dir) + "/.show-probe-XXXXXX";
  // mkstemp replaces the X's in probe itself, which is why the string is not const and why unlink
  // below gets the real name.
  const int fd = mkstemp(probe.data());
  if (fd < 0) return std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return "";
}

std::string show_folder_unwritable(const std::string& dir) {
  const std::string base = dir.empty() ? std::string(".") : dir;
  const std::string library = base + "/" + kShowLibraryFile;
  // The show removes whatever stands at that name (never writing through it) and
  // makes its own file: only what it cannot remove stops it. Nothing is opened here,
  // so a FIFO of that name is not waited on.
  struct stat info {};
  if (lstat(library.c_str(), &info) == 0) {
    std::error_code ec;
    if (S_ISDIR(info.st_mode) && !std::filesystem::is_empty(library, ec)) {
      return std::string(kShowLibraryFile) + " there is a folder with files in it";
    }
    struct stat folder {};
    const uid_t me = geteuid();
    // In a sticky folder only the file's owner, the folder's owner or root may remove a file. With
    // a root-owned folder of mode 1777, user 1001 cannot remove user 1000's file, yet could still
    // create a probe, so the probe alone would miss this.
    if (stat(base.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) && me != 0 &&
        info.st_uid != me && folder.st_uid != me) {
      return "another user's " + std::string(kShowLibraryFile) + " there, in a folder with the sticky bit";
    }
  }
  const std::string why = folder_cannot_create(base);
  return why.empty() ? why : "cannot create a file there: " + why;
}
#endif
