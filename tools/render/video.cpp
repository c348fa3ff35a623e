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

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VIDEO_X86 1
#endif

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

// The picture to encode, as the encoder takes it: 8-bit yuv420p (BT.601, limited
// range, each chroma sample the mean of its 2x2 pixels). Converting here rather than
// in ffmpeg halves the bytes through the pipe, and a picture held over several video
// frames is converted once.
constexpr int kWidth = 800, kHeight = 600;
constexpr std::size_t kLumaBytes = std::size_t{kWidth} * kHeight;
constexpr std::size_t kFrameBytes = kLumaBytes * 3 / 2;
std::vector<std::uint8_t> yuv;

inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t chroma_u(int r, int g, int b) {
  return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline std::uint8_t chroma_v(int r, int g, int b) {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Pixels x0..x1-1 (x0 even) of rows 2y and 2y + 1.
void yuv_rows_scalar(const std::uint8_t* rgb, int y, int x0, int x1, std::uint8_t* out) {
  const std::uint8_t* top = rgb + std::size_t{3} * kWidth * (2 * y);
  const std::uint8_t* bottom = top + std::size_t{3} * kWidth;
  std::uint8_t* y_top = out + std::size_t{kWidth} * (2 * y);
  std::uint8_t* y_bottom = y_top + kWidth;
  std::uint8_t* u = out + kLumaBytes + std::size_t{kWidth / 2} * y;
  std::uint8_t* v = u + kLumaBytes / 4;
  for (int x = x0; x < x1; x += 2) {
    int r = 0, g = 0, b = 0;
    for (const std::uint8_t* row : {top, bottom}) {
      for (int dx = 0; dx < 2; ++dx) {
        const std::uint8_t* p = row + 3 * (x + dx);
        (row == top ? y_top : y_bottom)[x + dx] = luma(p[0], p[1], p[2]);
        r += p[0];
        g += p[1];
        b += p[2];
      }
    }
    r = (r + 2) >> 2;
    g = (g + 2) >> 2;
    b = (b + 2) >> 2;
    u[x / 2] = chroma_u(r, g, b);
    v[x / 2] = chroma_v(r, g, b);
  }
}

#ifdef VIDEO_X86
// Byte shuffles that pick channel c of 16 RGB pixels out of their three vectors: byte
// 3k + c of the 48 is pixel k's channel c, and vector `part` holds bytes 16 * part on.
struct SplitMasks {
  alignas(16) std::int8_t m[3][3][16];  // [channel][part][byte]
};

constexpr SplitMasks split_masks() {
  SplitMasks s{};
  for (int c = 0; c < 3; ++c) {
    for (int part = 0; part < 3; ++part) {
      for (int k = 0; k < 16; ++k) {
        const int q = 3 * k + c - 16 * part;
        s.m[c][part][k] = static_cast<std::int8_t>(q >= 0 && q < 16 ? q : -1);
      }
    }
  }
  return s;
}

constexpr SplitMasks kSplit = split_masks();

__attribute__((target("ssse3"))) inline __m128i pick_channel(__m128i a0, __m128i a1, __m128i a2, int c) {
  const auto* m = reinterpret_cast<const __m128i*>(kSplit.m[c]);
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, _mm_load_si128(m)), _mm_shuffle_epi8(a1, _mm_load_si128(m + 1))),
                      _mm_shuffle_epi8(a2, _mm_load_si128(m + 2)));
}

// 16 RGB pixels (48 bytes) split into their red, green and blue bytes.
__attribute__((target("ssse3"))) inline void split_rgb(const std::uint8_t* p, __m128i& r, __m128i& g,
                                                        __m128i& b) {
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  r = pick_channel(a0, a1, a2, 0);
  g = pick_channel(a0, a1, a2, 1);
  b = pick_channel(a0, a1, a2, 2);
}

// Eight 16-bit values of 66r + 129g + 25b + 128 fit in 16 bits unsigned.
__attribute__((target("ssse3"))) inline __m128i luma8(__m128i r, __m128i g, __m128i b) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)), _mm_mullo_epi16(g, _mm_set1_epi16(129)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(b, _mm_set1_epi16(25)));
  s = _mm_add_epi16(s, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

__attribute__((target("ssse3"))) inline __m128i luma16(__m128i r, __m128i g, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = luma8(_mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(b, zero));
  const __m128i high = luma8(_mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(b, zero));
  return _mm_packus_epi16(low, high);
}

// The rounded mean of each 2x2 block of two rows' 16 bytes: eight 16-bit values.
__attribute__((target("ssse3"))) inline __m128i mean2x2(__m128i top, __m128i bottom) {
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(top, ones), _mm_maddubs_epi16(bottom, ones));
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
}

// Eight signed 16-bit values of (cr*r + cg*g + cb*b + 128) >> 8, plus 128; every sum
// lies within +-28,700.
__attribute__((target("ssse3"))) inline __m128i chroma8(__m128i r, __m128i g, __m128i b, short cr, short cg,
                                                         short cb) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(cr)), _mm_mullo_epi16(g, _mm_set1_epi16(cg)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(b, _mm_set1_epi16(cb)));
  s = _mm_add_epi16(s, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srai_epi16(s, 8), _mm_set1_epi16(128));
}

__attribute__((target("ssse3"))) void yuv_frame_ssse3(const std::uint8_t* rgb, std::uint8_t* out) {
  for (int y = 0; y < kHeight / 2; ++y) {
    const std::uint8_t* top = rgb + std::size_t{3} * kWidth * (2 * y);
    const std::uint8_t* bottom = top + std::size_t{3} * kWidth;
    std::uint8_t* y_top = out + std::size_t{kWidth} * (2 * y);
    std::uint8_t* y_bottom = y_top + kWidth;
    std::uint8_t* u = out + kLumaBytes + std::size_t{kWidth / 2} * y;
    std::uint8_t* v = u + kLumaBytes / 4;
    int x = 0;
    for (; x + 16 <= kWidth; x += 16) {
      __m128i r0, g0, b0, r1, g1, b1;
      split_rgb(top + 3 * x, r0, g0, b0);
      split_rgb(bottom + 3 * x, r1, g1, b1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x), luma16(r0, g0, b0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x), luma16(r1, g1, b1));
      const __m128i r = mean2x2(r0, r1), g = mean2x2(g0, g1), b = mean2x2(b0, b1);
      const __m128i cu = chroma8(r, g, b, -38, -74, 112), cv = chroma8(r, g, b, 112, -94, -18);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(cu, cu));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(cv, cv));
    }
    if (x < kWidth) yuv_rows_scalar(rgb, y, x, kWidth, out);
  }
}

// Asked on first use rather than in a static initializer, which may run
// before the run-time library has read the processor's features.
bool has_ssse3() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return yes;
}
#endif

void yuv_frame(const std::uint8_t* rgb, std::uint8_t* out) {
#ifdef VIDEO_X86
  if (has_ssse3()) {
    yuv_frame_ssse3(rgb, out);
    return;
  }
#endif
  for (int y = 0; y < kHeight / 2; ++y) yuv_rows_scalar(rgb, y, 0, kWidth, out);
}

}  // namespace

void video_set_picture(const std::uint8_t* rgb) {
  yuv.resize(kFrameBytes);
  yuv_frame(rgb, yuv.data());
}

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
  // Until the first frame is presented the screen is black.
  yuv.assign(kFrameBytes, 128);
  std::memset(yuv.data(), 16, kLumaBytes);
  std::string rate = std::to_string(fps);
  bool ok = read_end >= 0 &&
            spawn_ffmpeg({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size", "800x600",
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

bool video_write_frame() { return video_fd >= 0 && write_all(video_fd, yuv.data(), kFrameBytes); }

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
