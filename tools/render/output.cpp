/*
 * Keeps one claim for each output file, from the making of its temporary file to its rename or
 * removal. output_claim fills a slot, a writer then uses the descriptor or the path, and
 * output_commit or output_discard empties it again. The lock on the open descriptor marks the file
 * as in use to other renders, so the descriptor stays open for as long as the claim lasts.
 */
#include "output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "replace_file.h"

namespace {

struct Claim {
  std::string path, temporary;
  int fd = -1;
};
Claim claims[kOutputCount];

// The folder part ("./" for none) and the name part of path.
void split(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.find_last_of('/');
  folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Another render's temporary file for name in folder: one that is held. Ones nobody
// holds are a killed run's and go.
std::string find_holder(const std::string& folder, const std::string& name, const std::string& mine) {
  const std::string prefix = "." + name + ".";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return "";
  std::string held;
  while (dirent* entry = readdir(dir)) {
    const std::string other = entry->d_name;
    // Matches the prefix and the six characters mkostemp fills in: for "out.mp4", ".out.mp4." and
    // six more, 15 in all.
    if (other.size() != prefix.size() + 6 || other.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string full = folder + other;
    if (full == mine) continue;
    // O_NONBLOCK keeps a named pipe of a matching name from stalling the open, and O_NOFOLLOW
    // refuses a symbolic link.
    const int fd = openat(dirfd(dir), other.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) held = other;
    } else if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      unlinkat(dirfd(dir), other.c_str(), 0);
    }
    close(fd);
    if (!held.empty()) break;
  }
  closedir(dir);
  return held;
}

}  // namespace

bool output_claim(OutputFile which, const std::string& path, int& fd, std::string& error) {
  std::string folder, name;
  split(path, folder, name);
  struct stat info {};
  if (name.empty() || (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    error = "cannot write " + path + ": it is a folder";
    return false;
  }
  std::string temporary = folder + "." + name + ".XXXXXX";
  const int made = mkostemp(temporary.data(), O_CLOEXEC);
  if (made < 0) {
    error = "cannot write " + path + ": cannot create a file in " + folder + ": " + std::strerror(errno);
    return false;
  }
  // Locked before the search, so of two renders starting together the later to search finds the
  // other's lock. Both may find each other and both give up.
  flock(made, LOCK_EX);
  const std::string holder = find_holder(folder, name, temporary);
  if (!holder.empty()) {
    unlink(temporary.c_str());
    close(made);
    error = path + " is being written by another show-render (its file " + folder + holder +
            "); wait until it ends, or give another name";
    return false;
  }
  Claim& claim = claims[which];
  claim.path = path;
  claim.temporary = temporary;
  claim.fd = made;
  fd = made;
  return true;
}

bool output_claimed(OutputFile which) { return claims[which].fd >= 0; }

std::string output_temporary(OutputFile which) { return claims[which].temporary; }

bool output_commit(OutputFile which, std::string& error) {
  Claim& claim = claims[which];
  // The open descriptor and the name must still lead to the same inode. A failure here or in the
  // rename keeps the claim, so output_discard can still clean up.
  struct stat mine {}, there {};
  if (fstat(claim.fd, &mine) != 0 || lstat(claim.temporary.c_str(), &there) != 0 ||
      mine.st_dev != there.st_dev || mine.st_ino != there.st_ino) {
    error = "cannot write " + claim.path + ": its temporary file " + claim.temporary + " was replaced";
    return false;
  }
  file_usual_mode(claim.fd);
  const std::string why = file_replace(claim.temporary, claim.path);
  if (!why.empty()) {
    error = "cannot write " + claim.path + ": " + why;
    return false;
  }
  // Closed only after the rename: releasing the lock earlier would let another render's search
  // delete the finished file.
  close(claim.fd);
  claim = Claim{};
  return true;
}

void output_discard() {
  for (Claim& claim : claims) {
    // Committed slots were reset to -1, so finished files are left alone.
    if (claim.fd < 0) continue;
    unlink(claim.temporary.c_str());
    close(claim.fd);
    claim = Claim{};
  }
}
