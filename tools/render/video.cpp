#include "video.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/types.h"
#include "yuv.h"

extern char** environ;

namespace {

// What a process killed outright most likely met: the kernel's out-of-memory killer.
constexpr const char* kKilledHint =
    " (killed: most likely the machine ran out of memory; fewer --jobs or a smaller --size need less)";

int video_fd = -1;
pid_t encoder_pid = -1;
std::string temp_dir;

// The first executable file of that name on PATH, or "".
std::string program_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= dirs.size()) {
    std::size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    begin = end + 1;
  }
  return {};
}

std::string ffmpeg_path() { return program_path("ffmpeg"); }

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
                            : "ffmpeg ended by signal " + std::to_string(WTERMSIG(status)) +
                                  (WTERMSIG(status) == SIGKILL ? kKilledHint : "");
  return false;
}

std::string segment_name(int k) {
  char name[32];
  std::snprintf(name, sizeof name, "segment-%03d.ts", k);
  return name;
}

void stop(pid_t& pid) {
  if (pid < 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// The largest even size of the 4:3 picture that fits, centred on even offsets.
std::string scale_filter(const VideoSettings& s) {
  int width = s.width, height = s.width * 3 / 4;
  if (height > s.height) {
    height = s.height;
    width = s.height * 4 / 3;
  }
  width &= ~1;
  height &= ~1;
  const int x = ((s.width - width) / 2) & ~1, y = ((s.height - height) / 2) & ~1;
  return "scale=" + std::to_string(width) + ":" + std::to_string(height) +
         ":flags=" + (s.smooth ? "bicubic" : "neighbor") + ",pad=" + std::to_string(s.width) + ":" +
         std::to_string(s.height) + ":" + std::to_string(x) + ":" + std::to_string(y) + ":black,setsar=1";
}

// A stream of a few frames is too short for the join's format probe: null packets
// (which every reader skips) bring it to a length the probe recognises.
bool pad_segment(const std::string& path, std::string& error) {
  constexpr std::size_t kPacket = 188, kEnough = 64;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  struct stat info {};
  bool ok = fd >= 0 && fstat(fd, &info) == 0;
  const std::size_t have = ok ? static_cast<std::size_t>(info.st_size) / kPacket : 0;
  if (ok && have < kEnough) {
    std::vector<std::uint8_t> padding((kEnough - have) * kPacket, 0xFF);
    for (std::size_t at = 0; at < padding.size(); at += kPacket) {
      padding[at] = 0x47;
      padding[at + 1] = 0x1F;
      padding[at + 3] = 0x10;
    }
    ok = write_all(fd, padding.data(), padding.size());
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) error = "cannot complete the video segment " + path + ": " + std::strerror(errno);
  return ok;
}

// Starts ffmpeg reading its input from a pipe on descriptor 3; write_fd receives the
// pipe's other end.
bool spawn_fed(const std::vector<std::string>& args, int& write_fd, pid_t& pid, std::string& error) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    error = "cannot make a pipe: " + std::string(std::strerror(errno));
    return false;
  }
  // Keep the child's end off descriptor 3 itself, so that its dup2 clears close-on-exec.
  int read_end = fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
  close(ends[0]);
  write_fd = ends[1];
  bool ok = read_end >= 0 && spawn_ffmpeg(args, read_end, pid, error);
  close_fd(read_end);
  if (!ok) close_fd(write_fd);
  return ok;
}

int open_segment = -1;

}  // namespace

bool video_ffmpeg_available() { return !ffmpeg_path().empty() && !program_path("ffprobe").empty(); }

bool video_prepare(std::string& error) {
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
  return true;
}

bool video_open_segment(int k, const VideoSettings& settings, std::string& error) {
  open_segment = k;
  const std::string rate = std::to_string(settings.fps);
  std::vector<std::string> args = {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size",
                                   std::to_string(kFrameWidth) + "x" + std::to_string(kFrameHeight),
                                   "-framerate", rate, "-i", "pipe:3"};
  if (settings.width != kFrameWidth || settings.height != kFrameHeight) args.insert(args.end(), {"-vf", scale_filter(settings)});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast"});
  if (settings.threads > 0) args.insert(args.end(), {"-threads", std::to_string(settings.threads)});
  // MPEG-TS keeps every segment's timestamps exact (90 kHz) for the join.
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-r", rate, "-f", "mpegts", temp_dir + "/" + segment_name(k)});
  if (!spawn_fed(args, video_fd, encoder_pid, error)) return false;
  // A bigger pipe means fewer switches between the show and the encoder per frame.
  fcntl(video_fd, F_SETPIPE_SZ, 1 << 20);
  return true;
}

bool video_write_frame(const std::uint8_t* yuv) { return video_fd >= 0 && write_all(video_fd, yuv, kYuvFrameBytes); }


bool video_close_segment(std::string& error) {
  close_fd(video_fd);
  bool ok = encoder_pid < 0 || wait_ffmpeg(encoder_pid, error);
  return ok && pad_segment(temp_dir + "/" + segment_name(open_segment), error);
}


void video_stop_segment() {
  close_fd(video_fd);
  stop(encoder_pid);
}

std::string video_sound_path() { return temp_dir + "/sound.m4a"; }

std::string video_parts_folder() { return temp_dir; }

bool video_spawn_ffmpeg(const std::vector<std::string>& args, int input_fd, pid_t& pid, std::string& error) {
  return spawn_ffmpeg(args, input_fd, pid, error);
}

bool video_spawn_fed(const std::vector<std::string>& args, int& write_fd, pid_t& pid, std::string& error) {
  return spawn_fed(args, write_fd, pid, error);
}

bool video_wait_ffmpeg(pid_t& pid, std::string& error) { return wait_ffmpeg(pid, error); }

void video_stop_ffmpeg(pid_t& pid) { stop(pid); }

bool video_write_all(int fd, const void* data, std::size_t size) { return write_all(fd, data, size); }

bool video_join(const std::string& path, std::uint32_t fps, const std::vector<std::uint64_t>& frames,
                std::string& error) {
  // Each part's length is given, so the join does not depend on what the container
  // says about the encoder's delay at its ends.
  const std::string list_path = temp_dir + "/parts.txt";
  std::FILE* list = std::fopen(list_path.c_str(), "w");
  if (!list) {
    error = "cannot write the list of video segments: " + std::string(std::strerror(errno));
    return false;
  }
  std::fputs("ffconcat version 1.0\n", list);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    if (frames[k] == 0) continue;
    std::fprintf(list, "file %s\nduration %.9f\n", segment_name(static_cast<int>(k)).c_str(),
                 static_cast<double>(frames[k]) / fps);
  }
  if (std::fclose(list) != 0) {
    error = "cannot write the list of video segments: " + std::string(std::strerror(errno));
    return false;
  }
  pid_t muxer = -1;
  return spawn_ffmpeg({"-f", "concat", "-i", list_path, "-i", video_sound_path(), "-map", "0:v",
                       "-map", "1:a", "-c", "copy",
                       // "file:" keeps a name that starts with "-" from reading as an option.
                       "-movflags", "+faststart", "-f", "mp4", "file:" + path},
                      -1, muxer, error) &&
         wait_ffmpeg(muxer, error);
}

void video_abort() {
  video_stop_segment();
  video_remove_parts();
}

void video_remove_parts() {
  if (temp_dir.empty()) return;
  if (DIR* dir = opendir(temp_dir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        unlinkat(dirfd(dir), entry->d_name, 0);
      }
    }
    closedir(dir);
  }
  rmdir(temp_dir.c_str());
  temp_dir.clear();
}

bool video_probe(const std::string& path, std::uint64_t& frames, double& seconds, std::string& error) {
  const std::string program = program_path("ffprobe");
  if (program.empty()) {
    error = "ffprobe not found on PATH (install Debian's ffmpeg package)";
    return false;
  }
  std::vector<std::string> args = {program, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=nb_frames:format=duration", "-of", "default=nw=1",
                                   "file:" + path};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    error = "cannot make a pipe: " + std::string(std::strerror(errno));
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(ends[1]);
  if (result != 0) {
    close(ends[0]);
    error = std::string("cannot start ffprobe: ") + std::strerror(result);
    return false;
  }
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || text.size() > 4096) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  std::string status;
  if (!wait_ffmpeg(pid, status)) {
    if (status.rfind("ffmpeg", 0) == 0) status.replace(0, 6, "ffprobe");
    error = "cannot read back the video: " + status;
    return false;
  }
  bool have_frames = false, have_seconds = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    char* rest = nullptr;
    if (line.rfind("nb_frames=", 0) == 0) {
      frames = std::strtoull(line.c_str() + 10, &rest, 10);
      have_frames = rest && *rest == '\0' && rest != line.c_str() + 10;
    } else if (line.rfind("duration=", 0) == 0) {
      seconds = std::strtod(line.c_str() + 9, &rest);
      have_seconds = rest && *rest == '\0' && rest != line.c_str() + 9;
    }
  }
  if (!have_frames || !have_seconds) {
    error = "cannot read back the video: ffprobe gives no frame count and length";
    return false;
  }
  return true;
}
