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
int audio_fd = -1;
pid_t ffmpeg_pid = -1;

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

// A pipe whose ends sit above the descriptors the child is given (3 and 4), both close-on-exec.
bool make_pipe(int& read_end, int& write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  for (int& end : ends) {
    int moved = fcntl(end, F_DUPFD_CLOEXEC, 10);
    if (moved < 0) return false;
    close(end);
    end = moved;
  }
  read_end = ends[0];
  write_end = ends[1];
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

bool video_ffmpeg_available() { return !ffmpeg_path().empty(); }

bool video_open(const std::string& path, std::uint32_t fps, long rate, int channels,
                std::string& error) {
  std::string program = ffmpeg_path();
  if (program.empty()) {
    error = "ffmpeg not found on PATH (install Debian's ffmpeg package)";
    return false;
  }
  // A reader that went away shows up as a failed write, not as a signal.
  signal(SIGPIPE, SIG_IGN);
  int video_read = -1, audio_read = -1;
  if (!make_pipe(video_read, video_fd) || !make_pipe(audio_read, audio_fd)) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    close_fd(video_read);
    close_fd(audio_read);
    close_fd(video_fd);
    close_fd(audio_fd);
    return false;
  }
  std::string fps_text = std::to_string(fps);
  std::string rate_text = std::to_string(rate);
  std::string channels_text = std::to_string(channels);
  std::vector<std::string> args = {
      program, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
      "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", "800x600", "-framerate", fps_text,
      "-i", "pipe:3",
      "-thread_queue_size", "4096",
      "-f", "s16le", "-ar", rate_text, "-ac", channels_text, "-i", "pipe:4",
      "-map", "0:v", "-map", "1:a",
      "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-r", fps_text,
      "-c:a", "aac", "-b:a", "192k",
      "-movflags", "+faststart", "-f", "mp4", path};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, video_read, 3);
  posix_spawn_file_actions_adddup2(&actions, audio_read, 4);
  // Its own process group: Ctrl+C reaches the show, which then finishes the file.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  int result = posix_spawn(&ffmpeg_pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_fd(video_read);
  close_fd(audio_read);
  if (result != 0) {
    ffmpeg_pid = -1;
    close_fd(video_fd);
    close_fd(audio_fd);
    error = std::string("cannot start ffmpeg: ") + std::strerror(result);
    return false;
  }
  return true;
}

bool video_write_frame(const std::uint8_t* rgb) {
  return video_fd >= 0 && write_all(video_fd, rgb, 800u * 600u * 3u);
}

bool video_write_audio(const std::int16_t* samples, std::size_t count) {
  return audio_fd >= 0 && write_all(audio_fd, samples, count * sizeof(std::int16_t));
}

bool video_close(std::string& error) {
  close_fd(video_fd);
  close_fd(audio_fd);
  if (ffmpeg_pid < 0) return true;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(ffmpeg_pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  ffmpeg_pid = -1;
  if (done < 0) {
    error = std::string("lost ffmpeg: ") + std::strerror(errno);
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status)) {
    error = "ffmpeg failed with status " + std::to_string(WEXITSTATUS(status));
  } else {
    error = "ffmpeg ended by signal " + std::to_string(WTERMSIG(status));
  }
  return false;
}

void video_abort() {
  close_fd(video_fd);
  close_fd(audio_fd);
  if (ffmpeg_pid < 0) return;
  kill(ffmpeg_pid, SIGTERM);
  int status = 0;
  while (waitpid(ffmpeg_pid, &status, 0) < 0 && errno == EINTR) {
  }
  ffmpeg_pid = -1;
}
