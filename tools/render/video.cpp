#include "video.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/types.h"
#include "launcher.h"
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
FfmpegRun encoder;
FfmpegRun joiner;  // the join's ffmpeg, once started
std::vector<std::string> joiner_args;
bool joiner_waiting = false;  // to be started with the list written as a file
int list_fd = -1;             // this process's end of the list's named pipe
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
// reaches only the show, which then finishes the file in order. A copy from the
// launcher where one serves.
bool spawn_ffmpeg(std::vector<std::string> args, int input_fd, FfmpegRun& run, std::string& error) {
  std::string program = ffmpeg_path();
  if (program.empty()) {
    error = "ffmpeg not found on PATH (install Debian's ffmpeg package)";
    return false;
  }
  args.insert(args.begin(), {program, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  run = FfmpegRun{};
  if (launcher_run(args, input_fd, run.channel)) return true;
  pid_t& pid = run.pid;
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

// True for an ffmpeg that ended well; else its status, or the signal, in error.
bool status_ok(int status, std::string& error) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  error = WIFEXITED(status) ? "ffmpeg failed with status " + std::to_string(WEXITSTATUS(status))
                            : "ffmpeg ended by signal " + std::to_string(WTERMSIG(status)) +
                                  (WTERMSIG(status) == SIGKILL ? kKilledHint : "");
  return false;
}

// Whether it ended (status set), waiting for it when `block`; false while it runs.
// A process lost gives a status of 127.
bool ffmpeg_ended(FfmpegRun& run, bool block, int& status, std::string& lost) {
  if (run.channel >= 0) {
    const LauncherEnd end = launcher_wait(run.channel, block, status);
    if (end == kLauncherRunning) return false;
    if (end == kLauncherLost) {
      lost = "lost ffmpeg: the launcher of its copies ended";
      status = -1;
    }
    return true;
  }
  if (run.pid < 0) {
    status = 0;
    return true;
  }
  pid_t done;
  do {
    done = waitpid(run.pid, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return false;
  run.pid = -1;
  if (done < 0) {
    lost = std::string("lost ffmpeg: ") + std::strerror(errno);
    status = -1;
  }
  return true;
}

bool wait_ffmpeg(FfmpegRun& run, std::string& error) {
  int status = 0;
  std::string lost;
  ffmpeg_ended(run, true, status, lost);
  if (!lost.empty()) {
    error = lost;
    return false;
  }
  return status_ok(status, error);
}

std::string segment_name(int k) {
  char name[32];
  std::snprintf(name, sizeof name, "segment-%03d.ts", k);
  return name;
}

void stop(FfmpegRun& run, int signal_number = SIGTERM) {
  if (!run.running()) return;
  if (run.channel >= 0) {
    launcher_signal(run.channel, signal_number);
  } else {
    kill(run.pid, signal_number);
  }
  int status = 0;
  std::string lost;
  ffmpeg_ended(run, true, status, lost);
}

// Gives the joiner the list through the named pipe: written, then held until the
// joiner has read all of it (a pipe that no one holds open loses what it holds), so
// that closing it ends the joiner's read. A joiner that ended before says why.
bool hand_list(const std::string& list, std::string& error) {
  std::size_t done = 0;
  for (;;) {
    if (done < list.size()) {
      const ssize_t n = write(list_fd, list.data() + done, list.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        error = "cannot write the list of video segments: " + std::string(std::strerror(errno));
        return false;
      }
    } else {
      int unread = 0;
      if (ioctl(list_fd, FIONREAD, &unread) != 0 || unread == 0) return true;
    }
    int status = 0;
    std::string lost;
    if (ffmpeg_ended(joiner, false, status, lost)) {
      if (!lost.empty()) {
        error = lost;
      } else if (status_ok(status, error)) {
        error = "ffmpeg ended without reading the list of video segments";
      }
      return false;
    }
    if (done < list.size()) {
      pollfd room{list_fd, POLLOUT, 0};
      poll(&room, 1, 10);
    } else {
      timespec pause{0, 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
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

// A pipe for an encoder's descriptor 3: read_end for the encoder, kept off descriptor 3
// itself so that its dup2 clears close-on-exec, write_fd for its feeder.
bool make_feed(int& read_end, int& write_fd, std::string& error) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == 0) {
    read_end = fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
    close(ends[0]);
    write_fd = ends[1];
    if (read_end >= 0) return true;
    close_fd(write_fd);
  }
  error = "cannot make a pipe: " + std::string(std::strerror(errno));
  return false;
}

// Starts ffmpeg reading its input from a pipe on descriptor 3; write_fd receives the
// pipe's other end.
bool spawn_fed(const std::vector<std::string>& args, int& write_fd, FfmpegRun& run, std::string& error) {
  int read_end = -1;
  if (!make_feed(read_end, write_fd, error)) return false;
  bool ok = spawn_ffmpeg(args, read_end, run, error);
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

// A picture's buffer on a huge page of its own where the system gives one: the pipe takes
// references to a huge page's pieces without walking a page table entry for each.
constexpr std::size_t kHugePage = 2u << 20;
std::uint8_t* huge_block(std::size_t bytes) {
  const std::size_t size = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* area = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  auto* start = static_cast<std::uint8_t*>(area);
  const std::size_t before = (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
  if (before > 0) munmap(start, before);
  munmap(start + before + size, kHugePage - before);
  madvise(start + before, size, MADV_HUGEPAGE);
  return start + before;
}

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
    std::uint8_t* block = huge_block(ring_bytes);
    if (!block) return;
    ring[ring_count++] = block;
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

bool video_ffmpeg_available() { return !ffmpeg_path().empty(); }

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
  if (!spawn_fed(args, video_fd, encoder, error)) return false;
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
  bool ok = !encoder.running() || wait_ffmpeg(encoder, error);
  return ok && pad_segment(temp_dir + "/" + segment_name(open_segment), error);
}


void video_stop_segment() {
  close_fd(video_fd);
  stop(encoder);
}

std::string video_sound_path() { return temp_dir + "/sound.m4a"; }

std::string video_parts_folder() { return temp_dir; }

bool video_spawn_ffmpeg(const std::vector<std::string>& args, int input_fd, FfmpegRun& run, std::string& error) {
  return spawn_ffmpeg(args, input_fd, run, error);
}

bool video_make_feed(int& read_end, int& write_fd, std::string& error) {
  return make_feed(read_end, write_fd, error);
}

bool video_wait_ffmpeg(FfmpegRun& run, std::string& error) { return wait_ffmpeg(run, error); }

void video_stop_ffmpeg(FfmpegRun& run) { stop(run); }

void video_forget_ffmpeg(FfmpegRun& run) {
  if (run.channel >= 0) close(run.channel);
  run = FfmpegRun{};
}

void video_launcher_start() { launcher_start(ffmpeg_path()); }

bool video_write_all(int fd, const void* data, std::size_t size) { return write_all(fd, data, size); }

bool video_join_begin(const std::string& path, const std::vector<std::string>& sound_input,
                      const std::vector<std::string>& sound_options, std::string& error) {
  // The list comes through a named pipe, which the joiner reads as a file: the
  // segments' names stay relative to it. No input gets a reading thread of its own
  // (thread queue 0): a pipe's thread is polled, and ffmpeg sleeps 10 ms whenever its
  // queue runs dry (the join took 0.55 s instead of 0.12).
  // Where the folder cannot hold a named pipe, the joiner starts once the list is
  // written, as a file.
  // This process holds the pipe open for reading and writing from the start, so that the
  // joiner's open returns at once and its read ends when this process does: a joiner
  // left waiting to open the list, should this process be killed, would wait for good.
  const std::string list_path = temp_dir + "/parts.txt";
  bool piped = mkfifo(list_path.c_str(), 0600) == 0;
  if (piped) {
    list_fd = ::open(list_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (list_fd < 0) {
      unlink(list_path.c_str());
      piped = false;
    }
  }
  joiner_args.clear();
  if (piped) joiner_args = {"-thread_queue_size", "0"};
  joiner_args.insert(joiner_args.end(), {"-f", "concat", "-i", list_path});
  if (piped) joiner_args.insert(joiner_args.end(), {"-thread_queue_size", "0"});
  joiner_args.insert(joiner_args.end(), sound_input.begin(), sound_input.end());
  joiner_args.insert(joiner_args.end(), {"-map", "0:v", "-map", "1:a", "-c", "copy"});
  joiner_args.insert(joiner_args.end(), sound_options.begin(), sound_options.end());
  // "file:" keeps a name that starts with "-" from reading as an option.
  joiner_args.insert(joiner_args.end(), {"-movflags", "+faststart", "-f", "mp4", "file:" + path});
  joiner_waiting = !piped;
  return !piped || spawn_ffmpeg(joiner_args, -1, joiner, error);
}

bool video_join_end(std::uint32_t fps, const std::vector<std::uint64_t>& frames, std::string& error) {
  if (!joiner.running() && !joiner_waiting) {
    error = "the join of the video was not started";
    return false;
  }
  // Each part's length is given, so the join does not depend on what the container
  // says about the encoder's delay at its ends.
  std::string list = "ffconcat version 1.0\n";
  for (std::size_t k = 0; k < frames.size(); ++k) {
    if (frames[k] == 0) continue;
    char duration[64];
    std::snprintf(duration, sizeof duration, "%.9f", static_cast<double>(frames[k]) / fps);
    list += "file " + segment_name(static_cast<int>(k)) + "\nduration " + duration + "\n";
  }
  const std::string list_path = temp_dir + "/parts.txt";
  if (joiner_waiting) {
    joiner_waiting = false;
    std::FILE* file = std::fopen(list_path.c_str(), "w");
    const bool written = file && std::fputs(list.c_str(), file) >= 0;
    if (!file || std::fclose(file) != 0 || !written) {
      error = "cannot write the list of video segments: " + std::string(std::strerror(errno));
      return false;
    }
    return spawn_ffmpeg(joiner_args, -1, joiner, error) && wait_ffmpeg(joiner, error);
  }
  const bool ok = hand_list(list, error);
  close_fd(list_fd);
  if (!ok) return false;
  // A joiner that stopped reading the list has its own reason, which says more.
  std::string status;
  if (!wait_ffmpeg(joiner, status)) {
    error = status;
    return false;
  }
  return ok;
}

void video_abort() {
  video_stop_segment();
  // A joiner still waiting to open the list does not take SIGTERM (ffmpeg's handler
  // only asks it to finish, and the open goes on); its file is given up anyway.
  stop(joiner, SIGKILL);
  close_fd(list_fd);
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

namespace {

// An MP4's boxes: a 32-bit size (1: a 64-bit one follows the type, 0: to the end of
// what holds it) and a four-letter type.
struct Box {
  std::uint32_t type = 0;
  const std::uint8_t* body = nullptr;
  std::size_t size = 0;
};

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::uint64_t be64(const std::uint8_t* p) { return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4); }

constexpr std::uint32_t box_type(const char (&name)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[2])) << 8 | static_cast<std::uint8_t>(name[3]);
}

// The size of the box whose header starts at p (`have` bytes of it at hand, `left` to
// the end of what holds it), and its header's length; false where they do not fit.
bool box_extent(const std::uint8_t* p, std::size_t have, std::uint64_t left, std::uint64_t& size,
                std::size_t& header) {
  if (have < 8) return false;
  size = be32(p);
  header = 8;
  if (size == 1) {
    if (have < 16) return false;
    size = be64(p + 8);
    header = 16;
  } else if (size == 0) {
    size = left;
  }
  return size >= header && size <= left;
}

// The next box of [at, end); false at the end or where a size does not fit.
bool next_box(const std::uint8_t*& at, const std::uint8_t* end, Box& box) {
  const std::size_t left = static_cast<std::size_t>(end - at);
  std::uint64_t size = 0;
  std::size_t header = 0;
  if (!box_extent(at, left, left, size, header)) return false;
  box.type = be32(at + 4);
  box.body = at + header;
  box.size = static_cast<std::size_t>(size) - header;
  at += size;
  return true;
}

// The first child of that type.
bool child(const Box& parent, std::uint32_t type, Box& found) {
  const std::uint8_t* at = parent.body;
  Box box;
  while (next_box(at, parent.body + parent.size, box)) {
    if (box.type == type) {
      found = box;
      return true;
    }
  }
  return false;
}

// The sample count of the first video track, and the movie header's duration and
// timescale.
bool read_movie(const Box& moov, std::uint64_t& samples, std::uint64_t& duration, std::uint32_t& timescale) {
  Box mvhd;
  if (!child(moov, box_type("mvhd"), mvhd) || mvhd.size < 4) return false;
  const bool wide = mvhd.body[0] == 1;
  if (mvhd.size < (wide ? 32u : 20u)) return false;
  timescale = be32(mvhd.body + (wide ? 20 : 12));
  duration = wide ? be64(mvhd.body + 24) : be32(mvhd.body + 16);
  const std::uint8_t* at = moov.body;
  Box trak;
  while (next_box(at, moov.body + moov.size, trak)) {
    Box mdia, hdlr, minf, stbl, stsz;
    if (trak.type != box_type("trak") || !child(trak, box_type("mdia"), mdia) ||
        !child(mdia, box_type("hdlr"), hdlr) || hdlr.size < 12 || be32(hdlr.body + 8) != box_type("vide")) {
      continue;
    }
    if (!child(mdia, box_type("minf"), minf) || !child(minf, box_type("stbl"), stbl) ||
        !child(stbl, box_type("stsz"), stsz) || stsz.size < 12) {
      return false;
    }
    samples = be32(stsz.body + 8);
    return true;
  }
  return false;
}

}  // namespace

bool video_probe(const std::string& path, std::uint64_t& frames, double& seconds, std::string& error) {
  // The muxer's own index of the file just written, read here rather than by a second
  // program (whose start-up alone took longer than the read).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    error = "cannot read back the video " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  std::vector<std::uint8_t> moov;
  std::uint64_t at = 0;
  bool read_failed = false;
  while (at + 8 <= file_size && moov.empty()) {
    std::uint8_t header[16];
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(16, file_size - at));
    if (pread(fd, header, want, static_cast<off_t>(at)) != static_cast<ssize_t>(want)) {
      read_failed = true;
      break;
    }
    std::uint64_t size = 0;
    std::size_t header_bytes = 0;
    if (!box_extent(header, want, file_size - at, size, header_bytes)) break;
    // The index of even a day's video is a few tens of MB.
    if (be32(header + 4) == box_type("moov") && size <= (std::uint64_t{1} << 30)) {
      moov.resize(static_cast<std::size_t>(size));
      if (pread(fd, moov.data(), moov.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(moov.size())) {
        read_failed = true;
        moov.clear();
      }
      break;
    }
    at += size;
  }
  close(fd);
  std::uint64_t samples = 0, duration = 0;
  std::uint32_t timescale = 0;
  const std::uint8_t* begin = moov.data();
  Box box;
  if (read_failed || moov.empty() || !next_box(begin, moov.data() + moov.size(), box) ||
      !read_movie(box, samples, duration, timescale) || timescale == 0) {
    error = "cannot read back the video " + path + ": " +
            (read_failed ? std::string(std::strerror(errno)) : std::string("no video track in its index"));
    return false;
  }
  frames = samples;
  // To the microsecond, rounded, as ffmpeg's own readers give the length.
  const auto micro = static_cast<std::uint64_t>(
      (static_cast<unsigned __int128>(duration) * 1000000 + timescale / 2) / timescale);
  seconds = static_cast<double>(micro) / 1e6;
  return true;
}
