#include "render.h"

#include <sched.h>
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

#include "assets/archive.h"
#include "frames.h"
#include "music/music.h"
#include "segments.h"
#include "frame/frame.h"
#include "show/show.h"
#include "fresh_file.h"
#include "tune.h"
#include "show_folder.h"
#include "video.h"
#include "workdir.h"
#include "yuv.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr std::ptrdiff_t kPitch = kWidth * 4;
// A segment shorter than this costs more in start-up and keyframes than it saves.
constexpr std::uint64_t kMinSegmentFrames = 30;

RenderOptions options;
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

// The picture on the screen: the frame presented last, whose bytes stay in the surface
// until the next Lock, or black before the first one. It is converted for the encoder
// only when a video frame of this process's segment shows it.
bool pending_valid = false;
VirtualFrame pending{};
bool pending_expanded = false;
std::vector<std::uint32_t> expanded;  // a frame of another format as 32-bit pixels
bool yuv_ready = false;
std::vector<std::uint8_t> yuv;

// The video: this process's segment, the frames the clock has passed so far and the
// sound track beside them.
bool video_on = false;
VideoSettings video_settings;
int segment = 0;  // a worker's, or kSegmentsMain when workers make the video
bool worker = false;
std::uint64_t segment_begin = 0, segment_end = kSegmentOpenEnd;
bool encoding = false;        // this segment's encoder is running
bool segment_done = false;    // and has been closed
std::uint64_t segment_written = 0;
std::uint64_t video_frames = 0;
std::uint64_t estimated_frames = 0;
bool playback_known = false;
std::uint32_t playback_elapsed = 0;
// The sound track, streamed to its encoder as the clock passes it.
TunePcm tune;
bool sound_on = false;
std::uint64_t sound_written = 0;  // sample frames
ExitHookRoutine show_shutdown = nullptr;

// Progress on a terminal.
bool progress_on = false;
std::uint64_t total_ms = 0;
std::chrono::steady_clock::time_point wall_start, last_draw;

// 16-bit screens: every pixel value straight to its 32-bit pixel.
std::vector<std::uint32_t> table16;
std::uint32_t table_masks[3] = {0, 0, 0};
std::uint32_t table_bits = 0;

// A worker's process ends with its segment: the encoder finished (or stopped) and the
// result left for the main process.
[[noreturn]] void worker_end(bool ok, std::string why) {
  if (encoding && !segment_done) {
    segment_done = true;
    std::string error;
    if (!ok) {
      video_stop_segment();
    } else if (!video_close_segment(error)) {
      ok = false;
      why = error;
    }
  }
  segments_finish(segment, segment_written, ok, why);
  _exit(ok ? 0 : 1);
}

void fail(const std::string& why) {
  if (failed) return;
  if (worker) worker_end(false, why);
  failed = true;
  failure = why;
  segments_abort();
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
  return static_cast<std::uint32_t>(expand_channel(pixel, red)) << 16 |
         static_cast<std::uint32_t>(expand_channel(pixel, green)) << 8 |
         static_cast<std::uint32_t>(expand_channel(pixel, blue));
}

std::uint64_t video_frames_before(std::uint64_t elapsed) {
  return (elapsed * options.fps + 999) / 1000;
}

// The sound track as a WAV file of exactly `frames` sample frames: silence, the tune
// from the tick its playback began, silence after it (or all silence when it never began).
bool write_sound(const std::string& path, std::uint64_t frames, const TunePcm& tune) {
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
  const std::vector<std::int16_t> silence(static_cast<std::size_t>(4096 * channels), 0);
  const std::uint64_t quiet_frames = 4096;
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


// The show's own length: 3 s of fade-in, the tune, 5 s of pause, 3 s until the second
// closing picture and the hold; or the ESC tick.
std::uint64_t expected_ms() {
  if (options.has_esc_at) return static_cast<std::uint32_t>(options.esc_at - options.start_tick);
  std::uint32_t size = 0;
  void* bytes = load_asset("lmvend.mp3", &size);
  std::uint64_t tune_ms = bytes ? tune_length_ms(bytes, size) : 0;
  std::free(bytes);
  return tune_ms > 0 ? 3000 + tune_ms + 5000 + 3000 + options.hold_ms : 0;
}

int core_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// The pending picture as 32-bit pixels 0x00RRGGBB: the surface itself when the show
// presents in that layout, else expanded once.
const std::uint8_t* pending_pixels(std::ptrdiff_t& pitch);

void start_progress() {
  total_ms = expected_ms();
  wall_start = last_draw = std::chrono::steady_clock::now();
}

// Done so far in milliseconds of the show: the video encoded when there is one.
std::uint64_t progress_ms(std::uint32_t elapsed) {
  if (!video_on) return elapsed;
  const std::uint64_t done = segments_started() ? segments_progress() : segment_written;
  return done * 1000 / options.fps;
}

void draw_progress(std::uint64_t done_ms, bool final) {
  auto now = std::chrono::steady_clock::now();
  if (!final && now - last_draw < std::chrono::milliseconds(100)) return;
  last_draw = now;
  double wall = std::chrono::duration<double>(now - wall_start).count();
  const double frames = video_on ? done_ms * options.fps / 1000.0 : frames_seen;
  double rate = wall > 0 ? frames / wall : 0.0;
  char bar[31];
  int filled = total_ms ? static_cast<int>(std::min<std::uint64_t>(30, done_ms * 30ull / total_ms)) : 0;
  for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '.';
  bar[30] = '\0';
  if (total_ms) {
    std::fprintf(stderr, "\rshow-render [%s] %6.1f / %.1f s  %7.0f frames/s ", bar,
                 done_ms / 1000.0, total_ms / 1000.0, rate);
  } else {
    std::fprintf(stderr, "\rshow-render %6.1f s  %7.0f frames/s ", done_ms / 1000.0, rate);
  }
  if (final) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void draw_waiting() { draw_progress(progress_ms(0), false); }

// This process's segment is complete (or the show ended): its encoder finishes; a
// worker's work ends here.
void close_segment() {
  if (worker) worker_end(true, "");
  if (segment_done) return;
  segment_done = true;
  if (!encoding) return;
  std::string error;
  if (!video_close_segment(error)) fail(error);
}

// The clock has passed `due` video frames: those of this segment show the pending picture.
void advance_video(std::uint64_t due) {
  if (!video_on || failed) return;
  if (segment == kSegmentsMain) {
    video_frames = std::max(video_frames, due);
    return;
  }
  while (!segment_done && video_frames < due && video_frames < segment_end) {
    if (video_frames < segment_begin) {
      video_frames = std::min(due, segment_begin);
      continue;
    }
    if (!encoding) {
      std::string error;
      if (!video_open_segment(segment, video_settings, error)) {
        fail(error);
        return;
      }
      encoding = true;
    }
    if (!yuv_ready) {
      yuv.resize(kYuvFrameBytes);
      if (pending_valid) {
        std::ptrdiff_t pitch = 0;
        const std::uint8_t* pixels = pending_pixels(pitch);
        yuv_convert(pixels, pitch, yuv.data());
      } else {
        yuv_black(yuv.data());
      }
      yuv_ready = true;
    }
    if (!video_write_frame(yuv.data())) {
      // The encoder's own end says more than the broken pipe.
      std::string why = "ffmpeg stopped taking frames", status;
      segment_done = true;
      if (!video_close_segment(status)) why += " (" + status + ")";
      fail(why);
      return;
    }
    ++video_frames;
    ++segment_written;
  }
  video_frames = std::max(video_frames, due);
  if (segment_done) return;
  if (worker) segments_report(segment, segment_written);
  if (video_frames >= segment_end) close_segment();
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

void render_expand(const VirtualFrame& frame, std::uint32_t* pixels) {
  const int width = std::min(frame.width, kWidth);
  const int height = std::min(frame.height, kHeight);
  const int bytes_per_pixel = static_cast<int>(frame.bits / 8);
  const std::uint32_t red = frame.red_mask, green = frame.green_mask, blue = frame.blue_mask;
  const std::size_t count = std::size_t{kWidth} * kHeight;
  // The display takes only 16-, 24- and 32-bit screens; anything else shows as black.
  if (width < kWidth || height < kHeight || (frame.bits != 16 && frame.bits != 24 && frame.bits != 32)) {
    std::fill(pixels, pixels + count, 0u);
    if (frame.bits != 16 && frame.bits != 24 && frame.bits != 32) return;
  }
  if (frame.bits == 16) {
    if (table_bits != frame.bits || table_masks[0] != red || table_masks[1] != green ||
        table_masks[2] != blue) {
      table16.resize(std::size_t{1} << 16);
      for (std::uint32_t v = 0; v < table16.size(); ++v) table16[v] = expand_pixel(v, red, green, blue);
      table_bits = frame.bits;
      table_masks[0] = red;
      table_masks[1] = green;
      table_masks[2] = blue;
    }
  }
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* source = frame.bytes + static_cast<std::ptrdiff_t>(y) * frame.pitch;
    std::uint32_t* out = pixels + static_cast<std::size_t>(y) * kWidth;
    for (int x = 0; x < width; ++x) {
      std::uint32_t v = 0;
      for (int b = 0; b < bytes_per_pixel; ++b) v |= static_cast<std::uint32_t>(source[b]) << (8 * b);
      out[x] = frame.bits == 16 ? table16[v] : expand_pixel(v, red, green, blue);
      source += bytes_per_pixel;
    }
  }
}

namespace {

bool presents_in_place(const VirtualFrame& frame) {
  return frame.bits == 32 && frame.red_mask == 0x00FF0000u && frame.green_mask == 0x0000FF00u &&
         frame.blue_mask == 0x000000FFu && frame.width == kWidth && frame.height == kHeight;
}

const std::uint8_t* pending_pixels(std::ptrdiff_t& pitch) {
  if (presents_in_place(pending)) {
    pitch = pending.pitch;
    return pending.bytes;
  }
  if (!pending_expanded) {
    expanded.resize(std::size_t{kWidth} * kHeight);
    render_expand(pending, expanded.data());
    pending_expanded = true;
  }
  pitch = kPitch;
  return reinterpret_cast<const std::uint8_t*>(expanded.data());
}

// Runs in place of the show's shutdown, while the surface still holds the last frame:
// the video up to the tick the show ended at, then the shutdown itself (a worker's
// process ends here instead).
void render_before_shutdown() {
  advance_video(video_frames_before(virtual_last_tick() - options.start_tick));
  close_segment();
  if (show_shutdown) show_shutdown();
}

void load_tune(TunePcm& into) {
  std::uint32_t size = 0;
  void* bytes = load_asset("lmvend.mp3", &size);
  if (!bytes || !tune_decode(bytes, size, into)) {
    // The show played it, so this should not happen; a silent track keeps the video.
    into = TunePcm{};
    into.rate = 44100;
    into.channels = 2;
  }
  std::free(bytes);
}


// Sample frames [sound_written, upto) of the track: silence, the tune from the tick its
// playback began, silence after it.
bool feed_sound(std::uint64_t upto) {
  if (!sound_on) return true;
  const std::uint64_t channels = static_cast<std::uint64_t>(tune.channels);
  static const std::vector<std::int16_t> silence(4096 * 8, 0);
  const std::uint64_t quiet_frames = silence.size() / channels;
  const std::uint64_t begin = playback_known
      ? static_cast<std::uint64_t>(playback_elapsed) * static_cast<std::uint64_t>(tune.rate) / 1000
      : ~std::uint64_t{0};
  const std::uint64_t end = playback_known ? begin + tune.frames() : begin;
  while (sound_written < upto) {
    std::uint64_t count;
    const std::int16_t* data;
    if (sound_written < begin || sound_written >= end) {
      count = std::min({upto, sound_written < begin ? begin : upto}) - sound_written;
      count = std::min(count, quiet_frames);
      data = silence.data();
    } else {
      count = std::min(upto, end) - sound_written;
      data = tune.samples.data() + (sound_written - begin) * channels;
    }
    if (!video_write_sound(data, count * channels)) return false;
    sound_written += count;
  }
  return true;
}

void start_sound() {
  load_tune(tune);
  std::string error;
  if (!video_open_sound(tune.rate, tune.channels, error)) {
    fail(error);
    return;
  }
  sound_on = true;
}

// The track up to the video frames passed so far; before the tune's start is known,
// only up to the last frame presented, which it cannot precede.
void stream_sound() {
  if (!sound_on || failed) return;
  std::uint64_t upto = video_frames * static_cast<std::uint64_t>(tune.rate) / options.fps;
  if (!playback_known) {
    const std::uint64_t before = frames_seen ? previous_elapsed : 0;
    upto = std::min(upto, before * static_cast<std::uint64_t>(tune.rate) / 1000);
  }
  if (!feed_sound(upto)) fail("the sound encoder stopped taking samples");
}

void start_workers(int jobs, int cores);

void start_video(bool split) {
  std::string error;
  if (!video_prepare(error)) {
    fail(error);
    return;
  }
  video_on = true;
  video_settings.fps = options.fps;
  if (options.width) {
    video_settings.width = options.width;
    video_settings.height = options.height;
  }
  video_settings.smooth = options.smooth;
  estimated_frames = video_frames_before(expected_ms());
  const int cores = core_count();
  const int jobs = options.jobs > 0 ? options.jobs : cores;
  if (split && jobs > 1) start_workers(jobs, cores);
  // The sound track is made by the main process alone, and after the fork, so that
  // no worker holds its pipe open.
  if (!worker && !failed) start_sound();
}

void start_workers(int jobs, int cores) {
  std::string error;
  const int started_as = segments_start(jobs, estimated_frames, kMinSegmentFrames, error);
  if (started_as == kSegmentsFailed) {
    fail(error);
    return;
  }
  segment = started_as;
  // With several encoders at once, each gets its share of the cores.
  if (segments_count() > 1) video_settings.threads = std::max(1, cores / segments_count());
  if (segment != kSegmentsMain) {
    segment_begin = segments_begin(segment);
    segment_end = segments_end(segment);
    worker = true;
    // The main process keeps the PNGs, the log and the progress.
    png_prefix.clear();
    log_file = nullptr;
    progress_on = false;
  }
}

// The video's frames of every segment, checked to follow on from each other; the
// count of the whole is what the segments hold from frame 0 on without a gap.
std::vector<std::uint64_t> segment_frames(std::uint64_t& total) {
  std::vector<std::uint64_t> frames;
  std::uint64_t covered = 0;
  bool gap = false;
  for (int k = 0; k < segments_count(); ++k) {
    std::uint64_t got = k == segment ? segment_written : segments_frames(k);
    if (gap || got == 0 || segments_begin(k) != covered) {
      gap = gap || got > 0;
      frames.push_back(0);
      continue;
    }
    got = std::min(got, total - std::min(total, covered));
    frames.push_back(got);
    covered += got;
  }
  total = std::min(total, covered);
  return frames;
}

// The sound track as a WAV file for `frames` video frames, encoded from the file.
bool make_sound(std::uint64_t frames, std::string& error) {
  const std::uint64_t sound_frames = frames * static_cast<std::uint64_t>(tune.rate) / options.fps;
  video_stop_sound();
  if (!write_sound(video_sound_path(), sound_frames, tune)) {
    error = "cannot write the sound track";
    return false;
  }
  return video_encode_sound(error);
}

void finish_video() {
  std::uint64_t total = video_frames;
  std::string error;
  bool ok = feed_sound(total * static_cast<std::uint64_t>(tune.rate) / options.fps);
  if (!ok) error = "the sound encoder stopped taking samples";
  video_end_sound();
  if (ok && segments_started()) ok = segments_wait(progress_on ? draw_waiting : nullptr, error);
  std::vector<std::uint64_t> frames;
  if (ok) {
    std::uint64_t joined = total;
    frames = segment_frames(joined);
    if (joined == 0) {
      ok = false;
      error = "no video frame was encoded";
    } else if (joined < total) {
      // A worker's show ended early (an interrupt): the video ends where the segments
      // stop following on, and the sound with it.
      ok = make_sound(joined, error);
      video_frames = joined;
    }
  }
  if (ok) ok = video_join(options.video_path, options.fps, frames, error);
  if (!ok) {
    fail(error);
    video_abort();
    return;
  }
  video_remove_parts();
}

}  // namespace

bool render_begin(const RenderOptions& chosen) {
  options = chosen;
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
    if (progress_on) start_progress();
    if (!options.video_path.empty()) {
      // The video's frames are finished before the show's shutdown takes the surface.
      show_shutdown = ExitHook;
      ExitHook = render_before_shutdown;
      start_video(true);
    }
  }
  if (worker && segments_aborted()) worker_end(false, "");
  if (!worker && !failed && segments_started()) {
    std::string why = segments_failure();
    if (!why.empty()) fail(why);
  }
  // The video frames before the first one show black.
  if (!pending_valid) advance_video(video_frames_before(elapsed));
  // The tune began playing at the last tick read before music_start: that of the
  // fade-in's last frame, the one just before the first scroll frame.
  if (!playback_known && phase >= kShowScroll && frames_seen > 0) {
    playback_known = true;
    playback_elapsed = previous_elapsed;
  }
  pending = frame;
  pending_valid = true;
  pending_expanded = false;
  yuv_ready = false;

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
    std::ptrdiff_t pitch = 0;
    const std::uint8_t* pixels = pending_pixels(pitch);
    if (!frames_submit(frame.index, pixels, pitch)) fail(frames_error());
    ++frames_written;
  }
  if (!hold_set && !options.has_esc_at && phase == kShowSecondClosing) {
    hold_set = true;
    virtual_hold_esc_from(frame.tick + options.hold_ms);
  }
  ++frames_seen;
  previous_elapsed = elapsed;
  if (progress_on) draw_progress(progress_ms(elapsed), false);
}

void render_lock(void*) {
  if (!started) return;
  if (worker && segments_aborted()) worker_end(false, "");
  advance_video(video_frames_before(virtual_last_tick() - options.start_tick));
  stream_sound();
}

void render_exit(unsigned exit_code, void*) {
  const std::uint32_t end_elapsed = virtual_last_tick() - options.start_tick;
  // ESC before the first frame still makes a video of the black screen, as long as the
  // clock moved; after a failed start-up there is nothing to show.
  if (!started && exit_code == 0 && !options.video_path.empty()) {
    if (video_frames_before(end_elapsed) > 0) {
      start_video(false);
    } else {
      fail("the show ended at its first tick; no video made");
    }
  }
  if (video_on) {
    // When the show ended without its shutdown (or before the first frame).
    if (!segment_done) {
      advance_video(video_frames_before(end_elapsed));
      close_segment();
    }
    if (!failed) finish_video();
    if (failed) {
      segments_abort();
      std::string ignored;
      if (segments_started()) segments_wait(nullptr, ignored);
      video_abort();
    }
  }
  if (frames_on && !frames_finish()) fail(frames_error());
  if (log_file) {
    if (std::fclose(log_file) != 0 && !failed) {
      fail("cannot write " + options.log_path + ": " + std::strerror(errno));
    }
    log_file = nullptr;
  }
  if (progress_on && started) draw_progress(progress_ms(end_elapsed), true);
  workdir_remove();
  if (failed) {
    std::fprintf(stderr, "show-render: %s\n", failure.c_str());
    std::fflush(nullptr);
    std::exit(1);
  }
  if (exit_code == 0) print_summary(end_elapsed);
}
