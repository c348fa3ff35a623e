#include "video.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/types.h"
#include "yuv.h"

extern char** environ;

namespace {

// What a process killed outright most likely met: the kernel's out-of-memory killer.
constexpr const char* kKilledHint =
    " (killed: most likely the machine ran out of memory; fewer --jobs or a smaller --size need less)";

// The pipes into the encoders: as large as allowed up to this, fewer switches between
// the show and an encoder per frame.
constexpr int kPipeBytes = 1 << 20;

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

// The pipe at most kPipeBytes, and no more than /proc/sys/fs/pipe-max-size allows (root
// may pass it, but is held to it like everyone); where the size cannot be set the
// pipe keeps its own.
void enlarge_pipe(int fd) {
  long most = kPipeBytes;
  std::ifstream limit("/proc/sys/fs/pipe-max-size");
  long allowed = 0;
  if (limit >> allowed && allowed > 0 && allowed < most) most = allowed;
  fcntl(fd, F_SETPIPE_SZ, static_cast<int>(most));
}

// Pictures go into the encoder's pipe by vmsplice: the pipe takes references to their
// pages instead of a copy, so a buffer must not change until the encoder has read all of
// it. The pipe holds at most `pipe_slots` buffers, one per page or piece of a page
// spliced (F_GETPIPE_SZ / page size), and it is a queue: once `spliced` has grown by
// pipe_slots past the count at the end of a buffer's last splice, every page of that
// splice has left the pipe (the encoder read it). A picture spans `picture_slots` pages
// (each buffer starts on a page and has pages of its own); the buffers are handed out
// least recently written first, so a buffer comes round again only after the others
// have been written since, each at least picture_slots: with 1 + ceil(pipe_slots /
// picture_slots) buffers, that is always pipe_slots or more (1 MiB pipe, 4 KiB pages:
// 256 slots, 176 per picture, 3 buffers). video_spare_picture checks it all the same,
// and gives nothing where it does not hold; a picture not from the ring is copied in
// by write(), whose pages count as at least one slot per whole 4 KiB.
constexpr int kMostRing = 8;
std::uint8_t* ring[kMostRing] = {};
bool ring_written[kMostRing] = {};
std::uint64_t ring_end[kMostRing] = {};  // `spliced` at the end of its last write
int ring_count = 0;
std::size_t ring_bytes = 0;
std::size_t page_bytes = 4096;
std::uint64_t pipe_slots = 0, picture_slots = 0, spliced = 0;
bool splicing = false, spliced_any = false;

// The ring for the pipe just made, made once per process (its buffers stay mapped
// while the picture module may still hold one); with none (no page size, no pipe size,
// no memory, a larger pipe than the ring serves) every picture is copied in. A new
// pipe holds none of its pages.
void ring_make(int fd) {
  splicing = false;
  spliced = 0;
  spliced_any = false;
  for (bool& written : ring_written) written = false;
  const long page = sysconf(_SC_PAGESIZE);
  const int pipe_bytes = fcntl(fd, F_GETPIPE_SZ);
  if (page <= 0 || pipe_bytes <= 0) return;
  if (ring_count == 0) page_bytes = static_cast<std::size_t>(page);
  pipe_slots = static_cast<std::uint64_t>(pipe_bytes) / page_bytes;
  picture_slots = (kYuvFrameBytes + page_bytes - 1) / page_bytes;
  const std::uint64_t count = 1 + (pipe_slots + picture_slots - 1) / picture_slots;
  if (pipe_slots == 0 || count > kMostRing) return;
  ring_bytes = picture_slots * page_bytes;
  while (ring_count < static_cast<int>(count)) {
    void* block = mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return;
    ring[ring_count++] = static_cast<std::uint8_t*>(block);
  }
  splicing = true;
}

int ring_index(const std::uint8_t* yuv) {
  for (int i = 0; i < ring_count; ++i) {
    if (ring[i] == yuv) return i;
  }
  return -1;
}

// The pages [done, done + n) of a page-aligned buffer, each a slot of its own.
std::uint64_t slots_of(std::size_t done, std::size_t n) {
  return (done + n + page_bytes - 1) / page_bytes - done / page_bytes;
}

// Copied in: the pipe's own pages, filled whole but for the last one, or merged into
// the page before.
bool write_counted(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = write(video_fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    spliced += static_cast<std::size_t>(done) / page_bytes;
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

// False when the encoder stopped taking frames. A kernel that cannot splice into the
// pipe says so at the first try, before any page is in it: from then on every
// picture is copied.
bool splice_picture(int index) {
  const std::uint8_t* picture = ring[index];
  std::size_t done = 0;
  while (done < kYuvFrameBytes) {
    iovec piece{const_cast<std::uint8_t*>(picture + done), kYuvFrameBytes - done};
    const ssize_t n = vmsplice(video_fd, &piece, 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!spliced_any && done == 0 && errno != EPIPE) {
        splicing = false;
        return write_counted(picture, kYuvFrameBytes);
      }
      return false;
    }
    spliced += slots_of(done, static_cast<std::size_t>(n));
    spliced_any = true;
    done += static_cast<std::size_t>(n);
  }
  ring_written[index] = true;
  ring_end[index] = spliced;
  return true;
}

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
  enlarge_pipe(video_fd);
  ring_make(video_fd);
  return true;
}

bool video_write_frame(const std::uint8_t* yuv) {
  if (video_fd < 0) return false;
  const int index = splicing ? ring_index(yuv) : -1;
  return index >= 0 ? splice_picture(index) : write_counted(yuv, kYuvFrameBytes);
}

std::uint8_t* video_spare_picture() {
  if (video_fd < 0 || !splicing) return nullptr;
  // The least recently written; one never written before that.
  int pick = -1;
  for (int i = 0; i < ring_count; ++i) {
    if (pick < 0 || (ring_written[pick] && (!ring_written[i] || ring_end[i] < ring_end[pick]))) pick = i;
  }
  if (pick < 0) return nullptr;
  if (ring_written[pick] && spliced - ring_end[pick] < pipe_slots) return nullptr;
  return ring[pick];
}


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
