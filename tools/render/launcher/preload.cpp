// Preloaded into the one ffmpeg that show-render starts at its own start, before the show
// starts up: once every library is loaded and bound (0.09 s of CPU for ffmpeg's 215 or so,
// paid again by each of a render's 20 encoders), it serves the render's requests instead
// of running, each with a copy of itself forked to run ffmpeg's main with the request's
// arguments. A watcher forked between them reports the copy's end to the render, and
// signals it when asked.
//
// It starts with SHOW_RENDER_LAUNCHER="CONTROL READY ERRORS" (descriptors): it writes a
// byte to READY and closes it once serving, and each copy has ERRORS as its standard error; a request on the CONTROL socket (a datagram) holds the
// arguments after the program's name, each ended by a NUL, and one or two descriptors: the
// watcher's socket, then the copy's descriptor 3. On the watcher's socket the render sends
// a byte to have that signal sent to the copy; the watcher sends the copy's wait status
// once it ended. The end of CONTROL (every render process gone) ends the launcher.
// Without the variable the program runs as usual.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

using MainFunction = int (*)(int, char**, char**);
using StartFunction = int (*)(MainFunction, int, char**, void*, void*, void*, void*);

constexpr const char* kVariable = "SHOW_RENDER_LAUNCHER";
constexpr const char* kPreloadVariable = "SHOW_RENDER_LAUNCHER_PRELOAD";
constexpr std::size_t kMostRequest = 1 << 16;

int launcher_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool launcher_starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The environment the render gave, without what started the launcher: LD_PRELOAD as it
// was before (kept in kPreloadVariable, absent when it was not set).
char** launcher_environment() {
  const char* preload = std::getenv(kPreloadVariable);
  std::size_t count = 0;
  while (environ[count]) ++count;
  auto** out = static_cast<char**>(std::calloc(count + 2, sizeof(char*)));
  if (!out) return nullptr;
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char* entry = environ[i];
    if (launcher_starts_with(entry, "SHOW_RENDER_LAUNCHER=") || launcher_starts_with(entry, "LD_PRELOAD=") ||
        launcher_starts_with(entry, "SHOW_RENDER_LAUNCHER_PRELOAD=")) {
      continue;
    }
    out[n++] = environ[i];
  }
  if (preload) {
    const std::size_t size = std::strlen(preload) + sizeof "LD_PRELOAD=";
    char* entry = static_cast<char*>(std::malloc(size));
    if (!entry) return nullptr;
    std::snprintf(entry, size, "LD_PRELOAD=%s", preload);
    out[n++] = entry;
  }
  out[n] = nullptr;
  return out;
}

// In the copy: its descriptors as a spawned ffmpeg's (the render's standard error, /dev/null
// in and out, the input on 3), and the arguments with the environment after them, where
// the C library's start looks for it. False when memory runs out.
bool launcher_become(int errors, int input, char* request, std::size_t size, int prefix_count, char** prefix, int& argc,
                     char**& argv) {
  setpgid(0, 0);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(errors, 2) < 0) return false;
  if (input >= 0 && dup2(input, 3) < 0) return false;
  const int keep = input >= 0 ? 4 : 3;
  if (syscall(SYS_close_range, keep, ~0u, 0) != 0) {
    for (int fd = keep; fd < 1024; ++fd) close(fd);
  }
  int count = prefix_count;
  for (std::size_t at = 0; at < size; at += std::strlen(request + at) + 1) ++count;
  char** environment = launcher_environment();
  if (!environment) return false;
  std::size_t environment_count = 0;
  while (environment[environment_count]) ++environment_count;
  auto** all = static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + environment_count + 2, sizeof(char*)));
  if (!all) return false;
  int n = 0;
  for (int i = 0; i < prefix_count; ++i) all[n++] = prefix[i];
  for (std::size_t at = 0; at < size; at += std::strlen(request + at) + 1) all[n++] = request + at;
  all[n] = nullptr;
  for (std::size_t i = 0; i <= environment_count; ++i) all[n + 1 + i] = environment[i];
  environ = all + n + 1;
  argc = n;
  argv = all;
  return true;
}

[[noreturn]] void launcher_report(pid_t copy, int channel) {
  int status = 0;
  while (waitpid(copy, &status, 0) < 0 && errno == EINTR) {
  }
  send(channel, &status, sizeof status, MSG_NOSIGNAL);
  _exit(0);
}

// In the watcher: the copy's end sent to the render; a byte from the render is a signal
// for the copy, the render's end a SIGTERM, and a SIGKILL kGraceMs later where that did
// not end it: nobody reads what it makes any more, and ffmpeg waiting to open a named
// pipe that nobody will write (the join's list) takes SIGTERM and opens on.
[[noreturn]] void launcher_watch(pid_t copy, int channel) {
  constexpr int kGraceMs = 2000;
  const int pidfd = launcher_pidfd(copy);
  // (The launcher checked that process descriptors can be had.)
  if (pidfd < 0) launcher_report(copy, channel);
  pollfd watched[2] = {{pidfd, POLLIN, 0}, {channel, POLLIN, 0}};
  int limit = -1;
  for (;;) {
    const int ready = poll(watched, 2, limit);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      kill(copy, SIGKILL);
      limit = -1;
      continue;
    }
    if (watched[1].revents) {
      unsigned char signal_number = 0;
      const ssize_t got = recv(channel, &signal_number, 1, MSG_DONTWAIT);
      if (got == 1) {
        kill(copy, signal_number);
      } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        kill(copy, SIGTERM);
        watched[1].fd = -1;
        limit = kGraceMs;
      }
    }
    if (watched[0].revents) break;
  }
  launcher_report(copy, channel);
}

// Serves requests until CONTROL ends; returns only in a copy, with its arguments.
void launcher_serve(int control, int ready, int errors, int prefix_count, char** prefix, int& argc, char**& argv) {
  // A kernel without process descriptors: the launcher does not start, and the render
  // starts its encoders itself.
  const int self = launcher_pidfd(getpid());
  if (self < 0) _exit(1);
  close(self);
  if (write(ready, "1", 1) != 1) _exit(1);
  close(ready);
  auto* request = static_cast<char*>(std::malloc(kMostRequest + 1));
  if (!request) _exit(1);
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    iovec data{request, kMostRequest};
    alignas(cmsghdr) char space[CMSG_SPACE(2 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    const ssize_t got = recvmsg(control, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The render has waited for every copy: their watchers are ending, and are
      // collected here rather than left to init.
      while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
      }
      _exit(0);
    }
    int fds[2] = {-1, -1};
    int fd_count = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (fd_count < 2) {
          fds[fd_count++] = fd;
        } else {
          close(fd);
        }
      }
    }
    // A request cut short or without its watcher's socket is dropped: its socket's end
    // tells the render.
    const auto size = static_cast<std::size_t>(got);
    if (fd_count == 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || request[size - 1] != '\0') {
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
      continue;
    }
    const pid_t watcher = fork();
    if (watcher == 0) {
      close(control);
      const pid_t copy = fork();
      if (copy == 0) {
        if (launcher_become(errors, fds[1], request, size, prefix_count, prefix, argc, argv)) return;
        _exit(127);
      }
      if (fds[1] >= 0) close(fds[1]);
      if (copy < 0) _exit(1);
      launcher_watch(copy, fds[0]);
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
}

}  // namespace

extern "C" int __libc_start_main(MainFunction main, int argc, char** argv, void* init, void* fini, void* rtld_fini,
                                 void* stack_end) {
  auto start = reinterpret_cast<StartFunction>(dlsym(RTLD_NEXT, "__libc_start_main"));
  const char* value = std::getenv(kVariable);
  int control = -1, ready = -1, errors = -1;
  if (value && std::sscanf(value, "%d %d %d", &control, &ready, &errors) == 3 && argc >= 1) {
    // Started with the program's name alone: what comes before it is a script's
    // interpreter, which each copy keeps.
    launcher_serve(control, ready, errors, argc - 1, argv, argc, argv);
  }
  return start(main, argc, argv, init, fini, rtld_fini, stack_end);
}
