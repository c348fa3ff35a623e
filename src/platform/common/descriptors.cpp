#include "platform/descriptors.h"

#ifdef _WIN32

// A Windows program without a console has no standard handles to fill.
bool descriptors_fill_standard() { return true; }
int descriptors_free(int most) { return most; }
const char* descriptors_limit_note() { return ""; }

#else

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool descriptors_fill_standard() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, since those below it are open by now.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  return true;
}

int descriptors_free(int most) {
  int opened[64];
  if (most > 64) most = 64;
  int count = 0;
  while (count < most && (opened[count] = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) ++count;
  // Short of the limit (another failure, such as ENFILE) counts as free.
  const bool at_limit = count < most && errno == EMFILE;
  for (int i = 0; i < count; ++i) close(opened[i]);
  return at_limit ? count : most;
}

const char* descriptors_limit_note() {
  static char note[96];
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == RLIM_INFINITY) return " (ulimit -n)";
  std::snprintf(note, sizeof note, " (the limit on open descriptors, ulimit -n, is %llu)",
                static_cast<unsigned long long>(now.rlim_cur));
  return note;
}

#endif
