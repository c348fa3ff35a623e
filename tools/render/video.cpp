#include "video.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

int video_fd = -1;
pid_t encoder_pid = -1;
std::string temp_dir;

std::string ffmpeg_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= dirs.size()) {
    std::size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/ffmpeg";
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    begin = end + 1;
  }
  return {};
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t done = write(fd, p, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Starts ffmpeg with args (after the program's name); its descriptor 3 reads from
// input_fd when that is given. It gets its own process group, so that Ctrl+C
// reaches only the show, which then finishes the file in order.
bool spawn_ffmpeg(std::vector<std::string> args, int input_fd, pid_t& pid, std::string& error) {
  std::string program = ffmpeg_path();
  if (program.empty()) {
    error = "ffmpeg not found on PATH (install Debian's ffmpeg package)";
    return false;
  }
  args.insert(args.begin(), {program, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (input_fd >= 0) posix_spawn_file_actions_adddup2(&actions, input_fd, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    pid = -1;
    error = std::string("cannot start ffmpeg: ") + std::strerror(result);
    return false;
  }
  return true;
}

bool wait_ffmpeg(pid_t& pid, std::string& error) {
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  pid = -1;
  if (done < 0) {
    error = std::string("lost ffmpeg: ") + std::strerror(errno);
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = WIFEXITED(status) ? "ffmpeg failed with status " + std::to_string(WEXITSTATUS(status))
                            : "ffmpeg ended by signal " + std::to_string(WTERMSIG(status));
  return false;
}

void remove_temp() {
  if (temp_dir.empty()) return;
  unlink((temp_dir + "/video.mkv").c_str());
  unlink((temp_dir + "/sound.wav").c_str());
  rmdir(temp_dir.c_str());
  temp_dir.clear();
}

}  // namespace

bool video_ffmpeg_available() { return !ffmpeg_path().empty(); }

bool video_open(std::uint32_t fps, std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/show-render-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) {
    error = "cannot make a temporary folder: " + std::string(std::strerror(errno));
    return false;
  }
  temp_dir = name.data();
  // A reader that went away shows up as a failed write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    error = "cannot make a pipe: " + std::string(std::strerror(errno));
    remove_temp();
    return false;
  }
  // Keep the child's end off descriptor 3 itself, so that its dup2 clears close-on-exec.
  int read_end = fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
  close(ends[0]);
  video_fd = ends[1];
  // A bigger pipe means fewer switches between the show and the encoder per frame.
  fcntl(video_fd, F_SETPIPE_SZ, 1 << 20);
  std::string rate = std::to_string(fps);
  bool ok = read_end >= 0 &&
            spawn_ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", "800x600",
                          "-framerate", rate, "-i", "pipe:3", "-c:v", "libx264", "-preset",
                          "veryfast", "-pix_fmt", "yuv420p", "-r", rate, "-f", "matroska",
                          temp_dir + "/video.mkv"},
                         read_end, encoder_pid, error);
  close_fd(read_end);
  if (!ok) {
    close_fd(video_fd);
    remove_temp();
  }
  return ok;
}

bool video_write_frame(const std::uint8_t* rgb) {
  return video_fd >= 0 && write_all(video_fd, rgb, 800u * 600u * 3u);
}

std::string video_sound_path() { return temp_dir + "/sound.wav"; }

bool video_finish(const std::string& path, std::string& error) {
  close_fd(video_fd);
  bool ok = encoder_pid < 0 || wait_ffmpeg(encoder_pid, error);
  if (ok) {
    pid_t muxer = -1;
    ok = spawn_ffmpeg({"-i", temp_dir + "/video.mkv", "-i", video_sound_path(), "-map", "0:v",
                       "-map", "1:a", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k",
                       // "file:" keeps a name that starts with "-" from reading as an option.
                       "-movflags", "+faststart", "-f", "mp4", "file:" + path},
                      -1, muxer, error) &&
         wait_ffmpeg(muxer, error);
  }
  remove_temp();
  return ok;
}

void video_abort() {
  close_fd(video_fd);
  if (encoder_pid >= 0) {
    kill(encoder_pid, SIGTERM);
    int status = 0;
    while (waitpid(encoder_pid, &status, 0) < 0 && errno == EINTR) {
    }
    encoder_pid = -1;
  }
  remove_temp();
}
