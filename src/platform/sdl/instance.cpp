// The working folder's lock on Linux: flock on the folder's own descriptor.
#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/reason.h"

namespace {

int folder_descriptor = -1;  // kept open: closing it would give the lock up

}  // namespace

bool instance_claim_folder() {
  if (folder_descriptor >= 0) return true;
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    folder_descriptor = fd;
    return true;
  }
  int error = errno;
  close(fd);
  if (error != EWOULDBLOCK) return true;
  reason_set("another show is already running in this folder");
  return false;
}
