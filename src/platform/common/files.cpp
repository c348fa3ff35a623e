// Files in a folder that may not be ours, on POSIX: opened without waiting,
// created exclusively, never written through a link, deleted only while the name
// still stands for the file that was made.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/backend.h"
#include "platform/common/library.h"
#include "platform/descriptors.h"

struct OwnFile {
  int folder;  // the folder it was made in, so that a later chdir changes nothing
  int fd;
  std::string name;  // within that folder
  std::string path;  // as given
};

namespace {

std::string last_error;

void fail_with(const char* what) { last_error = what; }
// Too many open files names the limit, which is what the user can change.
void fail_with_errno(int error) {
  last_error = std::strerror(error);
  if (error == EMFILE) last_error += descriptors_limit_note();
}

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISDIR(mode)) return "a folder, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  return "not a regular file";
}

// Removes whatever stands at name in folder: a link itself, a FIFO, a file, or an
// empty folder. False, with the reason kept, when it cannot be removed, and when it
// is another user's: root could remove it even from a folder with the sticky bit.
bool remove_in_place(int folder, const char* name) {
  struct stat there;
  if (fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_uid != geteuid()) {
    last_error = "belongs to another user (uid " + std::to_string(there.st_uid) + "): left as it is";
    return false;
  }
  if (unlinkat(folder, name, 0) == 0 || errno == ENOENT) return true;
  // Linux says EISDIR for a folder, POSIX allows EPERM.
  if (errno == EISDIR || errno == EPERM) {
    struct stat info;
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
      if (unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
      std::string why = std::strerror(errno);
      last_error = "cannot remove the folder of that name: " + why;
      return false;
    }
    errno = EPERM;
  }
  last_error = std::string("cannot remove what stands there: ") + std::strerror(errno);
  return false;
}

// Removes the file's name while it still stands for the file that was made (never
// a file put there in between).
void remove_if_ours(const OwnFile* file) {
  struct stat ours, there;
  if (fstat(file->fd, &ours) == 0 &&
      fstatat(file->folder, file->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      ours.st_dev == there.st_dev && ours.st_ino == there.st_ino) {
    unlinkat(file->folder, file->name.c_str(), 0);
  }
}

}  // namespace

std::FILE* file_open_read(const char* path, FileOpenResult* result) {
  FileOpenResult ignored;
  if (!result) result = &ignored;
  *result = kFileCannotOpen;
  // Non-blocking: the open of a FIFO would otherwise wait for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fail_with_errno(errno);
    return nullptr;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    fail_with_errno(errno);
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    fail_with(kind_of(info.st_mode));
    *result = kFileNotRegular;
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* stream = fdopen(fd, "rb");
  if (!stream) {
    fail_with_errno(errno);
    close(fd);
    return nullptr;
  }
  *result = kFileOpened;
  return stream;
}

OwnFile* file_create_own(const char* path) {
  std::string given(path);
  std::size_t slash = given.rfind('/');
  std::string folder_path = slash == std::string::npos ? "." : given.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? given : given.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    fail_with_errno(EINVAL);
    return nullptr;
  }
  int folder = open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    fail_with_errno(errno);
    return nullptr;
  }
  // Exclusive creation never opens what is there; whatever is there goes first.
  // Someone who keeps putting things back wins a refusal, never a write.
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) {
      fail_with_errno(errno);
      close(folder);
      return nullptr;
    }
    if (!remove_in_place(folder, name.c_str())) {
      close(folder);
      return nullptr;
    }
  }
  if (fd < 0) {
    fail_with("something keeps being put back in its place");
    close(folder);
    return nullptr;
  }
  return new OwnFile{folder, fd, name, given};
}

bool file_write_own(OwnFile* file, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    ssize_t n = write(file->fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail_with_errno(n < 0 ? errno : ENOSPC);
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

HMODULE file_load_own(OwnFile* file) {
  backend_before_own_load(file->path.c_str());
  HMODULE module = library_load_descriptor(file->fd);
  if (!module) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOMEM) {
      fail_with_errno(error);
      last_error = "cannot load it: " + last_error;
    } else {
      fail_with(access("/proc/self/fd", X_OK) == 0
                    ? "not a loadable library"
                    : "cannot load it from its descriptor: /proc is not mounted");
    }
    return nullptr;
  }
  // Loaded through its descriptor, the library no longer needs its name: gone now,
  // it cannot be left behind however the process ends (a signal, a crash, a lost
  // X connection).
  remove_if_ours(file);
  return module;
}

void file_delete_own(OwnFile* file) {
  if (!file) return;
  remove_if_ours(file);
  close(file->fd);
  close(file->folder);
  delete file;
}

std::int64_t file_length(std::FILE* stream) {
  if (fseeko(stream, 0, SEEK_END) != 0) return -1;
  return static_cast<std::int64_t>(ftello(stream));
}

const char* file_error() { return last_error.c_str(); }

const char* file_working_folder() {
  static std::string folder;
  char buffer[4096];
  folder = getcwd(buffer, sizeof buffer) ? buffer : ".";
  return folder.c_str();
}

const char* file_other_case(const char* folder, const char* name) {
  static std::string found;
  DIR* dir = opendir(folder);
  if (!dir) return nullptr;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  bool matched = false;
  while (const dirent* entry = readdir(dir)) {
    const char* candidate = entry->d_name;
    if (std::strlen(candidate) != std::strlen(name) || std::strcmp(candidate, name) == 0) continue;
    std::size_t i = 0;
    while (name[i] && lower(candidate[i]) == lower(name[i])) ++i;
    if (name[i] == '\0') {
      found = candidate;
      matched = true;
      break;
    }
  }
  closedir(dir);
  return matched ? found.c_str() : nullptr;
}
