#include "render.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RENDER_X86 1
#endif

#include "assets/archive.h"
#include "frames.h"
#include "music/music.h"
#include "show/show.h"
#include "fresh_file.h"
#include "tune.h"
#include "show_folder.h"
#include "video.h"
#include "workdir.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr std::size_t kRgbBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;

RenderOptions options;
std::vector<std::uint8_t> current;  // the picture on the screen, 8-bit RGB
std::string png_prefix;
bool frames_on = false;
std::uint32_t frames_written = 0;
std::FILE* log_file = nullptr;

bool started = false;        // the first frame arrived: the start-up succeeded
bool failed = false;         // an output failed; the show is being ended
std::string failure;
bool hold_set = false;
std::uint32_t frames_seen = 0;
std::uint32_t previous_elapsed = 0;

// The video: frames emitted so far, and the sound track beside them.
bool video_on = false;
std::uint64_t video_frames = 0;
TunePcm tune;
bool playback_known = false;
std::uint32_t playback_elapsed = 0;
std::vector<std::int16_t> silence;

// Progress on a terminal.
bool progress_on = false;
std::uint64_t total_ms = 0;
std::chrono::steady_clock::time_point wall_start, last_draw;

// 16-bit screens: every pixel value straight to its RGB bytes.
std::vector<std::uint32_t> table16;
std::uint32_t table_masks[3] = {0, 0, 0};
std::uint32_t table_bits = 0;

void fail(const std::string& why) {
  if (failed) return;
  failed = true;
  failure = why;
  // ESC from now on: the show shuts down as after a key press, so its temporary
  // files go away, and the exit callback reports the failure.
  virtual_hold_esc_from(options.start_tick);
}

std::uint8_t expand_channel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  int shift = std::countr_zero(mask);
  int width = std::popcount(mask);
  std::uint32_t v = (pixel & mask) >> shift;
  if (width >= 8) return static_cast<std::uint8_t>(v >> (width - 8));
  // Repeat the bits from the top down: 5 bits give (v << 3) | (v >> 2), 6 bits (v << 2) | (v >> 4).
  std::uint32_t out = 0;
  int filled = 0;
  while (filled < 8) {
    out = (out << width) | v;
    filled += width;
  }
  return static_cast<std::uint8_t>(out >> (filled - 8));
}

std::uint32_t expand_pixel(std::uint32_t pixel, std::uint32_t red, std::uint32_t green,
                           std::uint32_t blue) {
  return static_cast<std::uint32_t>(expand_channel(pixel, red)) |
         static_cast<std::uint32_t>(expand_channel(pixel, green)) << 8 |
         static_cast<std::uint32_t>(expand_channel(pixel, blue)) << 16;
}

// Frames of the video whose time lies before elapsed milliseconds: j with
// floor(j * 1000 / fps) < elapsed, that is j < elapsed * fps / 1000.
std::uint64_t video_frames_before(std::uint64_t elapsed) {
  return (elapsed * options.fps + 999) / 1000;
}

// The sound track as a WAV file of exactly `frames` sample frames: silence, the tune
// from the tick its playback began, silence after it (or all silence when it never began).
bool write_sound(const std::string& path, std::uint64_t frames) {
  const int fd = fresh_file_create(path, 0600);
  std::FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!file) {
    if (fd >= 0) close(fd);
    return false;
  }
  const std::uint64_t channels = static_cast<std::uint64_t>(tune.channels);
  const std::uint64_t data_bytes = frames * channels * 2;
  auto put16 = [&](std::uint32_t v) {
    std::fputc(static_cast<int>(v & 0xFF), file);
    std::fputc(static_cast<int>((v >> 8) & 0xFF), file);
  };
  auto put32 = [&](std::uint64_t v) {
    put16(static_cast<std::uint32_t>(v & 0xFFFF));
    put16(static_cast<std::uint32_t>((v >> 16) & 0xFFFF));
  };
  std::fputs("RIFF", file);
  put32(std::min<std::uint64_t>(0xFFFFFFFFu, 36 + data_bytes));
  std::fputs("WAVEfmt ", file);
  put32(16);
  put16(1);
  put16(static_cast<std::uint32_t>(channels));
  put32(static_cast<std::uint64_t>(tune.rate));
  put32(static_cast<std::uint64_t>(tune.rate) * channels * 2);
  put16(static_cast<std::uint32_t>(channels * 2));
  put16(16);
  std::fputs("data", file);
  put32(std::min<std::uint64_t>(0xFFFFFFFFu, data_bytes));

  const std::uint64_t begin = playback_known
      ? static_cast<std::uint64_t>(playback_elapsed) * static_cast<std::uint64_t>(tune.rate) / 1000
      : frames;
  const std::uint64_t end = std::min<std::uint64_t>(frames, begin + tune.frames());
  const std::uint64_t quiet_frames = silence.size() / channels;
  std::uint64_t done = 0;
  bool ok = true;
  while (ok && done < frames) {
    std::uint64_t count;
    const std::int16_t* data;
    if (done < begin || done >= end) {
      std::uint64_t limit = done < begin ? std::min(begin, frames) : frames;
      count = std::min(limit - done, quiet_frames);
      data = silence.data();
    } else {
      count = end - done;
      data = tune.samples.data() + (done - begin) * channels;
    }
    ok = std::fwrite(data, 2, count * channels, file) == count * channels;
    done += count;
  }
  return std::fclose(file) == 0 && ok;
}

// Emits the picture on the screen as every video frame up to (not including) `count`.
void emit_video(std::uint64_t count) {
  while (!failed && video_frames < count) {
    if (!video_write_frame()) {
      fail("ffmpeg stopped taking frames");
      return;
    }
    ++video_frames;
  }
}

void start_video() {
  std::uint32_t size = 0;
  void* bytes = load_asset("lmvend.mp3", &size);
  if (!bytes || !tune_decode(bytes, size, tune)) {
    // The show played it, so this should not happen; a silent track keeps the video.
    tune = TunePcm{};
    tune.rate = 44100;
    tune.channels = 2;
  }
  std::free(bytes);
  silence.assign(static_cast<std::size_t>(4096 * tune.channels), 0);
  std::string error;
  if (!video_open(options.fps, error)) {
    fail(error);
    return;
  }
  video_on = true;
}

void start_progress() {
  std::uint64_t tune_ms = 0;
  if (video_on && tune.rate > 0) {
    tune_ms = static_cast<std::uint64_t>(tune.frames()) * 1000 / static_cast<std::uint64_t>(tune.rate);
  } else {
    std::uint32_t size = 0;
    void* bytes = load_asset("lmvend.mp3", &size);
    if (bytes) tune_ms = tune_length_ms(bytes, size);
    std::free(bytes);
  }
  if (options.has_esc_at) {
    total_ms = static_cast<std::uint32_t>(options.esc_at - options.start_tick);
  } else if (tune_ms > 0) {
    total_ms = 3000 + tune_ms + 5000 + 3000 + options.hold_ms;
  }
  wall_start = last_draw = std::chrono::steady_clock::now();
}

void draw_progress(std::uint32_t elapsed, bool final) {
  auto now = std::chrono::steady_clock::now();
  if (!final && now - last_draw < std::chrono::milliseconds(100)) return;
  last_draw = now;
  double wall = std::chrono::duration<double>(now - wall_start).count();
  double rate = wall > 0 ? frames_seen / wall : 0.0;
  char bar[31];
  int filled = total_ms ? static_cast<int>(std::min<std::uint64_t>(30, elapsed * 30ull / total_ms)) : 0;
  for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '.';
  bar[30] = '\0';
  if (total_ms) {
    std::fprintf(stderr, "\rshow-render [%s] %6.1f / %.1f s  %7.0f frames/s ", bar,
                 elapsed / 1000.0, total_ms / 1000.0, rate);
  } else {
    std::fprintf(stderr, "\rshow-render %6.1f s  %7.0f frames/s ", elapsed / 1000.0, rate);
  }
  if (final) std::fputc('\n', stderr);
  std::fflush(stderr);
}

// 32-bit pixels whose channels are whole bytes, to RGB bytes: source byte offsets of
// red, green and blue within a pixel.
void expand_row_bytes_scalar(const std::uint8_t* source, std::uint8_t* out, int width, const int offsets[3]) {
  for (int x = 0; x < width; ++x) {
    out[0] = source[offsets[0]];
    out[1] = source[offsets[1]];
    out[2] = source[offsets[2]];
    source += 4;
    out += 3;
  }
}

#ifdef RENDER_X86
// Sixteen pixels (four vectors) to 48 RGB bytes (three vectors): output vector k takes
// its bytes from input vectors k and k + 1, one byte shuffle each.
struct ShuffleMasks {
  alignas(16) std::int8_t masks[6][16];
};

ShuffleMasks shuffle_masks(const int offsets[3]) {
  ShuffleMasks m{};
  for (int k = 0; k < 3; ++k) {
    for (int t = 0; t < 16; ++t) {
      const int q = 16 * k + t, pixel = q / 3, channel = q % 3;
      const int index = 4 * (pixel % 4) + offsets[channel];
      const bool low = pixel / 4 == k;
      m.masks[2 * k][t] = static_cast<std::int8_t>(low ? index : -1);
      m.masks[2 * k + 1][t] = static_cast<std::int8_t>(low ? -1 : index);
    }
  }
  return m;
}

__attribute__((target("ssse3"))) void expand_rows_bytes_ssse3(const std::uint8_t* bytes, std::ptrdiff_t pitch,
                                                              std::uint8_t* rgb, int width, int height,
                                                              const int offsets[3]) {
  const ShuffleMasks m = shuffle_masks(offsets);
  const auto* mk = reinterpret_cast<const __m128i*>(m.masks);
  const __m128i m0 = _mm_load_si128(mk), m1 = _mm_load_si128(mk + 1), m2 = _mm_load_si128(mk + 2),
                m3 = _mm_load_si128(mk + 3), m4 = _mm_load_si128(mk + 4), m5 = _mm_load_si128(mk + 5);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* source = bytes + static_cast<std::ptrdiff_t>(y) * pitch;
    std::uint8_t* out = rgb + static_cast<std::size_t>(y) * kWidth * 3;
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      const auto* in = reinterpret_cast<const __m128i*>(source + 4 * x);
      const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1), v2 = _mm_loadu_si128(in + 2),
                    v3 = _mm_loadu_si128(in + 3);
      auto* o = reinterpret_cast<__m128i*>(out + 3 * x);
      _mm_storeu_si128(o, _mm_or_si128(_mm_shuffle_epi8(v0, m0), _mm_shuffle_epi8(v1, m1)));
      _mm_storeu_si128(o + 1, _mm_or_si128(_mm_shuffle_epi8(v1, m2), _mm_shuffle_epi8(v2, m3)));
      _mm_storeu_si128(o + 2, _mm_or_si128(_mm_shuffle_epi8(v2, m4), _mm_shuffle_epi8(v3, m5)));
    }
    expand_row_bytes_scalar(source + 4 * x, out + 3 * x, width - x, offsets);
  }
}

// Asked on first use rather than in a static initializer, which may run
// before the run-time library has read the processor's features.
bool has_ssse3() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return yes;
}
#endif

// A 32-bit frame whose masks are whole bytes: every channel is a plain byte copy.
void expand_rows_bytes(const VirtualFrame& frame, std::uint8_t* rgb, int width, int height, const int offsets[3]) {
#ifdef RENDER_X86
  if (has_ssse3()) {
    expand_rows_bytes_ssse3(frame.bytes, frame.pitch, rgb, width, height, offsets);
    return;
  }
#endif
  for (int y = 0; y < height; ++y) {
    expand_row_bytes_scalar(frame.bytes + static_cast<std::ptrdiff_t>(y) * frame.pitch,
                            rgb + static_cast<std::size_t>(y) * kWidth * 3, width, offsets);
  }
}

bool make_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    errno = ENOTDIR;
  }
  return false;
}

// What the run made, on standard output: the files written, or that there were none.
void print_summary(std::uint32_t end_elapsed) {
  const double seconds = end_elapsed / 1000.0;
  bool any = false;
  if (video_on) {
    std::printf("show-render: wrote %s (%" PRIu64 " frames at %" PRIu32 " fps, %.1f s)\n",
                options.video_path.c_str(), video_frames, options.fps, seconds);
    any = true;
  }
  if (!png_prefix.empty()) {
    std::printf("show-render: wrote %" PRIu32 " PNG frames to %s/\n", frames_written, png_prefix.c_str());
    any = true;
  }
  if (!options.log_path.empty()) {
    std::printf("show-render: wrote the log %s (%" PRIu32 " frames)\n", options.log_path.c_str(), frames_seen);
    any = true;
  }
  if (!any) {
    std::printf("show-render: the show ran to its end: %" PRIu32 " frames, %.1f s of show time; nothing "
                "written (give -o FILE.mp4, --frames DIR or --log FILE)\n",
                frames_seen, seconds);
  }
  std::fflush(stdout);
}

}  // namespace

void render_expand(const VirtualFrame& frame, std::uint8_t* rgb) {
  const int width = std::min(frame.width, kWidth);
  const int height = std::min(frame.height, kHeight);
  const int bytes_per_pixel = static_cast<int>(frame.bits / 8);
  const std::uint32_t red = frame.red_mask, green = frame.green_mask, blue = frame.blue_mask;
  if (width < kWidth || height < kHeight) std::memset(rgb, 0, kRgbBytes);
  // The display takes only 16-, 24- and 32-bit screens; anything else shows as black.
  if (frame.bits != 16 && frame.bits != 24 && frame.bits != 32) {
    std::memset(rgb, 0, kRgbBytes);
    return;
  }

  if (frame.bits <= 16) {
    if (table_bits != frame.bits || table_masks[0] != red || table_masks[1] != green ||
        table_masks[2] != blue) {
      table16.resize(std::size_t{1} << frame.bits);
      for (std::uint32_t v = 0; v < table16.size(); ++v) table16[v] = expand_pixel(v, red, green, blue);
      table_bits = frame.bits;
      table_masks[0] = red;
      table_masks[1] = green;
      table_masks[2] = blue;
    }
  }
  const int red_shift = std::countr_zero(red), green_shift = std::countr_zero(green),
            blue_shift = std::countr_zero(blue);
  const bool bytes_wide = std::popcount(red) == 8 && std::popcount(green) == 8 && std::popcount(blue) == 8;
  auto whole_byte = [](std::uint32_t mask, int shift) { return shift % 8 == 0 && mask == 0xFFu << shift; };
  if (frame.bits == 32 && whole_byte(red, red_shift) && whole_byte(green, green_shift) &&
      whole_byte(blue, blue_shift)) {
    const int offsets[3] = {red_shift / 8, green_shift / 8, blue_shift / 8};
    expand_rows_bytes(frame, rgb, width, height, offsets);
    return;
  }

  for (int y = 0; y < height; ++y) {
    const std::uint8_t* source = frame.bytes + static_cast<std::ptrdiff_t>(y) * frame.pitch;
    std::uint8_t* out = rgb + static_cast<std::size_t>(y) * kWidth * 3;
    if (frame.bits <= 16) {
      for (int x = 0; x < width; ++x) {
        std::uint32_t v = static_cast<std::uint32_t>(source[0] | source[1] << 8);
        std::uint32_t c = table16[v];
        out[0] = static_cast<std::uint8_t>(c);
        out[1] = static_cast<std::uint8_t>(c >> 8);
        out[2] = static_cast<std::uint8_t>(c >> 16);
        source += bytes_per_pixel;
        out += 3;
      }
    } else if (bytes_wide) {
      for (int x = 0; x < width; ++x) {
        std::uint32_t v = static_cast<std::uint32_t>(source[0]) | static_cast<std::uint32_t>(source[1]) << 8 |
                          static_cast<std::uint32_t>(source[2]) << 16;
        if (bytes_per_pixel == 4) v |= static_cast<std::uint32_t>(source[3]) << 24;
        out[0] = static_cast<std::uint8_t>(v >> red_shift);
        out[1] = static_cast<std::uint8_t>(v >> green_shift);
        out[2] = static_cast<std::uint8_t>(v >> blue_shift);
        source += bytes_per_pixel;
        out += 3;
      }
    } else {
      for (int x = 0; x < width; ++x) {
        std::uint32_t v = 0;
        for (int b = 0; b < bytes_per_pixel; ++b) v |= static_cast<std::uint32_t>(source[b]) << (8 * b);
        std::uint32_t c = expand_pixel(v, red, green, blue);
        out[0] = static_cast<std::uint8_t>(c);
        out[1] = static_cast<std::uint8_t>(c >> 8);
        out[2] = static_cast<std::uint8_t>(c >> 16);
        source += bytes_per_pixel;
        out += 3;
      }
    }
  }
}

bool render_begin(const RenderOptions& chosen) {
  options = chosen;
  current.assign(kRgbBytes, 0);
  if (!options.frames_dir.empty()) {
    png_prefix = options.frames_dir;
    while (png_prefix.size() > 1 && png_prefix.back() == '/') png_prefix.pop_back();
    if (!make_folder(png_prefix)) {
      std::fprintf(stderr, "show-render: cannot make the folder %s: %s\n", png_prefix.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  if (!options.log_path.empty()) {
    log_file = std::fopen(options.log_path.c_str(), "w");
    if (!log_file) {
      std::fprintf(stderr, "show-render: cannot write %s: %s\n", options.log_path.c_str(),
                   std::strerror(errno));
      return false;
    }
    std::fputs("frame,tick,position\n", log_file);
  }
  if (!options.video_path.empty() && !video_ffmpeg_available()) {
    std::fprintf(stderr, "show-render: ffmpeg not found on PATH; the video needs it (install Debian's ffmpeg package)\n");
    return false;
  }
  // The video is written last; a folder it cannot go to is better known before the show runs.
  if (!options.video_path.empty()) {
    std::string folder = options.video_path.substr(0, options.video_path.find_last_of('/') + 1);
    if (folder.empty()) folder = "./";
    const std::string why = folder_cannot_create(folder);
    if (!why.empty()) {
      std::fprintf(stderr, "show-render: cannot write %s: cannot create a file in %s: %s\n",
                   options.video_path.c_str(), folder.c_str(), why.c_str());
      return false;
    }
  }
  progress_on = !options.quiet && isatty(STDERR_FILENO);
  return true;
}

void render_frame(const VirtualFrame& frame, void*) {
  const std::uint32_t elapsed = frame.tick - options.start_tick;
  const ShowPhase phase = show_phase();
  if (!started) {
    started = true;
    if (!options.video_path.empty()) start_video();
    if (progress_on) start_progress();
  }
  // The tune began playing at the last tick read before music_start: that of the
  // fade-in's last frame, the one just before the first scroll frame.
  if (!playback_known && phase >= kShowScroll && frames_seen > 0) {
    playback_known = true;
    playback_elapsed = previous_elapsed;
  }
  if (video_on) emit_video(video_frames_before(elapsed));
  if (!failed) {
    render_expand(frame, current.data());
    if (video_on) video_set_picture(current.data());
  }

  if (log_file) {
    std::fprintf(log_file, "%" PRIu32 ",%" PRIu32 ",%" PRIu32 "\n", frame.index, frame.tick,
                 music_last_position());
  }
  if (!failed && !png_prefix.empty() &&
      (!options.has_range || (frame.index >= options.range_first && frame.index <= options.range_last))) {
    if (!frames_on) {
      frames_start(png_prefix);
      frames_on = true;
    }
    if (!frames_submit(frame.index, current.data())) fail(frames_error());
    ++frames_written;
  }
  if (!hold_set && !options.has_esc_at && phase == kShowSecondClosing) {
    hold_set = true;
    virtual_hold_esc_from(frame.tick + options.hold_ms);
  }
  ++frames_seen;
  previous_elapsed = elapsed;
  if (progress_on) draw_progress(elapsed, false);
}

void render_exit(unsigned exit_code, void*) {
  const std::uint32_t end_elapsed = virtual_last_tick() - options.start_tick;
  // ESC before the first frame still makes a video of the black screen, as long as the
  // clock moved; after a failed start-up there is nothing to show.
  if (!started && exit_code == 0 && !options.video_path.empty()) {
    if (video_frames_before(end_elapsed) > 0) {
      start_video();
    } else {
      fail("the show ended at its first tick; no video made");
    }
  }
  if (video_on) {
    // The last picture stays up until the tick at which the show ended.
    if (!failed) emit_video(video_frames_before(end_elapsed));
    if (!failed) {
      std::uint64_t sound_frames = video_frames * static_cast<std::uint64_t>(tune.rate) / options.fps;
      if (!write_sound(video_sound_path(), sound_frames)) fail("cannot write the sound track");
    }
    std::string error;
    if (failed) {
      video_abort();
    } else if (!video_finish(options.video_path, error)) {
      fail(error);
    }
  }
  if (frames_on && !frames_finish()) fail(frames_error());
  if (log_file) {
    if (std::fclose(log_file) != 0 && !failed) {
      fail("cannot write " + options.log_path + ": " + std::strerror(errno));
    }
    log_file = nullptr;
  }
  if (progress_on && started) draw_progress(end_elapsed, true);
  workdir_remove();
  if (failed) {
    std::fprintf(stderr, "show-render: %s\n", failure.c_str());
    std::fflush(nullptr);
    std::exit(1);
  }
  if (exit_code == 0) print_summary(end_elapsed);
}
