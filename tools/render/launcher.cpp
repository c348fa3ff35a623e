#include "launcher.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// Up to this long for the launcher's start-up (a loaded machine, a sanitizer's build)
// before the render starts its encoders itself.
constexpr int kStartUpMs = 10000;

// The sound track's thread starts encoders too; a process forked meanwhile (a worker)
// must find nothing locked, so the state is flags, and the descriptors stay open until
// the render's end.
int control = -1;       // requests; every process of the render holds it
int ready = -1;         // readable once the launcher serves; its end without a byte: it never will
std::atomic<bool> serving{false};
std::atomic<bool> given_up{false};
pid_t launcher_pid = -1;
pid_t starter = -1;     // the process that started it, which waits for its end

std::string launcher_library() {
  char self[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0) return {};
  std::string path(self, static_cast<std::size_t>(size));
  path = path.substr(0, path.rfind('/') + 1) + "show-render-launcher.so";
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? path : std::string();
}

void launcher_give_up() {
  given_up = true;
  serving = false;
}

// Whether it serves: the byte it writes, waited for up to timeout_ms.
bool launcher_serving(int timeout_ms) {
  if (given_up || ready < 0) return false;
  if (serving) return true;
  pollfd p{ready, POLLIN, 0};
  int result;
  do {
    result = poll(&p, 1, timeout_ms);
  } while (result < 0 && errno == EINTR);
  if (result > 0 && (p.revents & POLLIN)) {
    serving = true;
    return true;
  }
  launcher_give_up();
  return false;
}

// At the render's exit: the end of the requests ends the launcher, which is waited for,
// so that nothing of the render outlives it. Workers end without it.
void launcher_end() {
  if (getpid() != starter) return;
  // One that does not serve (a program that ignores the preload, still running) is
  // not waited for to end by itself.
  if (launcher_pid >= 0 && !launcher_serving(0)) kill(launcher_pid, SIGKILL);
  launcher_give_up();
  if (control >= 0) close(control);
  if (ready >= 0) close(ready);
  control = ready = -1;
  if (launcher_pid < 0) return;
  while (waitpid(launcher_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  launcher_pid = -1;
}

}  // namespace

void launcher_start(const std::string& program) {
  const std::string library = launcher_library();
  if (program.empty() || library.empty() || control >= 0 || given_up) return;
  int sockets[2], pipe_ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return;
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
    close(sockets[0]);
    close(sockets[1]);
    return;
  }
  // The launcher's ends above the descriptors they go to, so that no dup2 below
  // replaces one before it is taken.
  for (int* end : {&sockets[1], &pipe_ends[1]}) {
    const int high = fcntl(*end, F_DUPFD_CLOEXEC, 10);
    if (high >= 0) {
      close(*end);
      *end = high;
    }
  }
  // The launcher's ends on 3 and 4, the render's standard error on 5 for the copies: its
  // own goes nowhere, so that a program that is not a launcher (a static ffmpeg, which
  // ignores the preload) says nothing of its arguments. Each copy has the dispositions a
  // spawned ffmpeg had (SIGPIPE ignored: a reader gone is a failed write).
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> variables;
  const char* preload = std::getenv("LD_PRELOAD");
  variables.push_back("SHOW_RENDER_LAUNCHER=3 4 5");
  variables.push_back("LD_PRELOAD=" + library + (preload && *preload ? ":" + std::string(preload) : ""));
  if (preload) variables.push_back("SHOW_RENDER_LAUNCHER_PRELOAD=" + std::string(preload));
  std::vector<char*> environment;
  for (std::string& v : variables) environment.push_back(v.data());
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "SHOW_RENDER_LAUNCHER", 20) != 0) {
      environment.push_back(*e);
    }
  }
  environment.push_back(nullptr);
  std::string name = program;
  char* argv[] = {name.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 5);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, as every encoder's: Ctrl+C reaches only the show.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int result = posix_spawn(&launcher_pid, program.c_str(), &actions, &attributes, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(sockets[1]);
  close(pipe_ends[1]);
  control = sockets[0];
  ready = pipe_ends[0];
  if (result != 0) {
    launcher_pid = -1;
    launcher_give_up();
    close(control);
    close(ready);
    control = ready = -1;
    return;
  }
  starter = getpid();
  std::atexit(launcher_end);
}

bool launcher_run(const std::vector<std::string>& argv, int input_fd, int& channel) {
  if (!launcher_serving(kStartUpMs)) return false;
  std::string request;
  for (const std::string& arg : argv) {
    request += arg;
    request += '\0';
  }
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  const int fds[2] = {ends[1], input_fd};
  const int count = input_fd >= 0 ? 2 : 1;
  alignas(cmsghdr) char space[CMSG_SPACE(2 * sizeof(int))] = {};
  iovec data{request.data(), request.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(count) * sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(static_cast<std::size_t>(count) * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds, static_cast<std::size_t>(count) * sizeof(int));
  ssize_t sent;
  do {
    sent = sendmsg(control, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  close(ends[1]);
  if (sent != static_cast<ssize_t>(request.size())) {
    // The launcher ended: from now on the render starts its encoders itself.
    close(ends[0]);
    launcher_give_up();
    return false;
  }
  channel = ends[0];
  return true;
}

LauncherEnd launcher_wait(int& channel, bool block, int& status) {
  if (channel < 0) return kLauncherLost;
  int got_status = 0;
  ssize_t got;
  do {
    got = recv(channel, &got_status, sizeof got_status, block ? 0 : MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && !block && (errno == EAGAIN || errno == EWOULDBLOCK)) return kLauncherRunning;
  close(channel);
  channel = -1;
  if (got != static_cast<ssize_t>(sizeof got_status)) return kLauncherLost;
  status = got_status;
  return kLauncherEnded;
}

void launcher_signal(int channel, int signal_number) {
  if (channel < 0) return;
  const auto byte = static_cast<unsigned char>(signal_number);
  while (send(channel, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}
