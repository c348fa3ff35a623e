#include "render.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "assets/archive.h"
#include "base/rules.h"
#include "encode.h"
#include "frames.h"
#include "music/music.h"
#include "output.h"
#include "picture.h"
#include "progress.h"
#include "segments.h"
#include "show/show.h"
#include "show_folder.h"
#include "sound.h"
#include "tune.h"
#include "video.h"
#include "workdir.h"

namespace {

RenderOptions options;
std::string png_prefix;
bool frames_on = false;
std::uint32_t frames_written = 0;
std::FILE* log_file = nullptr;
bool progress_on = false;

bool started = false;        // the first frame arrived: the start-up succeeded
bool failed = false;         // an output failed; the show is being ended
std::string failure;
std::uint64_t video_frames_read = 0;  // what the file written holds
double video_seconds_read = 0;
bool closing_reached = false;  // the show is about to present its last picture
bool hold_set = false;
bool tune_read = false;
TuneInfo tune_info;                 // the tune's format and length, once expected_ms has read it
std::uint64_t tune_ms = 0;
bool tune_known = false;            // the tune has started playing,
std::uint32_t tune_elapsed = 0;     // this many ms after the clock's start
// The main process of a render in segments passes over the scroll's frames that it
// has no use for (skip_ahead); a process that takes the video's frames, over those that
// repeat the frame it presents (skip_repeats).
bool skipping = false;
bool repeats_skippable = false;
std::uint32_t frames_seen = 0;
std::uint32_t previous_elapsed = 0;

void fail(const std::string& why) {
  if (failed) return;
  if (encode_worker()) encode_worker_end(false, why);
  failed = true;
  failure = why;
  segments_abort();
  // ESC from now on: the show shuts down as after a key press, so its temporary
  // files go away, and the exit callback reports the failure.
  virtual_hold_esc_from(options.start_tick);
}

// Ctrl+C or SIGTERM asked the show to quit: the render is abandoned.
int interrupt_signal() { return virtual_quit_signal(); }

// A worker's show ended by a signal: its segment is not finished.
void end_interrupted_worker() {
  if (encode_worker() && interrupt_signal() != 0) {
    encode_worker_end(false, "the worker of a video segment was interrupted by signal " +
                                 std::to_string(interrupt_signal()));
  }
}

std::uint64_t video_frames_before(std::uint64_t elapsed) {
  return (elapsed * options.fps + 999) / 1000;
}

// The show's own length: the timeline with the tune's length and the hold; or the ESC tick.
std::uint64_t expected_ms() {
  if (!tune_read) {
    tune_read = true;
    std::uint32_t size = 0;
    void* bytes = load_asset(kTuneAsset, &size);
    tune_ms = bytes && tune_measure(bytes, size, tune_info) ? tune_info.frames * 1000u / static_cast<std::uint64_t>(tune_info.rate) : 0;
    std::free(bytes);
  }
  if (options.has_esc_at) return static_cast<std::uint32_t>(options.esc_at - options.start_tick);
  return tune_ms > 0 ? rules_show_length_ms(tune_ms) + options.hold_ms : 0;
}

int core_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// Done so far in milliseconds of the show: the video encoded when there is one.
std::uint64_t progress_ms(std::uint32_t elapsed) {
  if (!encode_on()) return elapsed;
  return encode_done() * 1000 / options.fps;
}

void draw_progress(std::uint64_t done_ms, bool final) {
  const double frames = encode_on() ? done_ms * options.fps / 1000.0 : frames_seen;
  progress_draw(done_ms, frames, final);
}

// While the main process waits for the workers: an interrupt stops them.
void while_waiting() {
  if (interrupt_signal() != 0) segments_abort();
  if (progress_on) draw_progress(progress_ms(0), false);
}

void advance_video(std::uint64_t due) {
  if (failed) return;
  std::string error;
  if (!encode_advance(due, error)) fail(error);
}

void close_segment() {
  std::string error;
  if (!encode_close(error)) fail(error);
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
  if (encode_on()) {
    std::printf("show-render: wrote %s (%" PRIu64 " frames at %" PRIu32 " fps, %.1f s)\n",
                options.video_path.c_str(), video_frames_read, options.fps, video_seconds_read);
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

// The show's observer. The shutdown comes while the surface still holds the last
// frame: the video is finished up to the tick the show ended at (a worker's process
// ends here).
void on_shutting_down() {
  end_interrupted_worker();
  if (!started || !encode_on() || encode_closed()) return;
  advance_video(video_frames_before(virtual_last_tick() - options.start_tick));
  close_segment();
}

void on_tune_started(std::uint32_t tick) {
  tune_known = true;
  tune_elapsed = tick - options.start_tick;
  sound_tune_started(tune_elapsed);
}

void on_closing_reached() { closing_reached = true; }

// The track up to the video frames passed so far; before the tune's start is known,
// only up to the last frame presented, which it cannot precede.
void stream_sound() {
  if (!sound_started() || failed) return;
  const auto rate = static_cast<std::uint64_t>(sound_rate());
  std::uint64_t upto = encode_frames() * rate / options.fps;
  if (!sound_tune_known()) {
    const std::uint64_t before = frames_seen ? previous_elapsed : 0;
    upto = std::min(upto, before * rate / 1000);
  }
  if (!sound_feed(upto)) fail(sound_failure());
}

// A worker forked from the main process: the main process keeps the PNGs, the log and
// the progress.
void on_becoming_worker() {
  skipping = false;
  png_prefix.clear();
  log_file = nullptr;
  progress_on = false;
}

void start_video(bool split) {
  EncodeSetup setup;
  setup.fps = options.fps;
  setup.width = options.width;
  setup.height = options.height;
  setup.smooth = options.smooth;
  // --jobs is the cores the render takes in all: that many segments at once (fewer for
  // a short video), and their encoders' threads shared out of it.
  setup.cores_given = options.jobs > 0;
  setup.cores = setup.cores_given ? options.jobs : core_count();
  setup.jobs = split ? setup.cores : 1;
  setup.estimate = video_frames_before(expected_ms());
  setup.sound_pieces = options.sound_pieces;
  setup.became_worker = on_becoming_worker;
  // Only the workers take the video's frames; when nothing else needs every frame and
  // each scroll frame follows from the tune's position alone, the main process does not
  // play the frames between the forks (and so cannot mark the repeats for the workers).
  const bool may_skip = split && png_prefix.empty() && !log_file && show_scroll_frames_stand_alone();
  setup.mark_repeats = !may_skip;
  std::string error;
  if (!encode_start(setup, error)) fail(error);
  skipping = may_skip && segments_started();
  repeats_skippable = may_skip && tune_ms > 0;
}

// Stops this far short of what does not follow from the tune's position (the scroll's
// end, a scripted ESC), so that the show meets it as a run frame by frame meets it.
constexpr std::uint64_t kSkipMarginMs = 250;
// And this many video frames short of the next segment's first, so that its worker is
// forked at the very frame a run frame by frame forks it, with that frame presented.
constexpr std::uint64_t kSkipMarginFrames = 2;

// The furthest the clock is moved on, in ms since its start.
std::uint64_t skip_limit() {
  std::uint64_t limit = tune_elapsed + tune_ms;
  if (options.has_esc_at) limit = std::min<std::uint64_t>(limit, options.esc_at - options.start_tick);
  return limit > kSkipMarginMs ? limit - kSkipMarginMs : 0;
}

std::uint64_t elapsed_at_read(std::uint64_t read) {
  return static_cast<std::uint32_t>(virtual_tick_of_read(read) - options.start_tick);
}

// The last read of the clock whose tick is within the limit.
std::uint64_t last_read_within(std::uint64_t limit) {
  std::uint64_t read = (limit + 1) * options.fps / 1000;
  while (read > 0 && elapsed_at_read(read) > limit) --read;
  while (elapsed_at_read(read + 1) <= limit) ++read;
  return read;
}

bool passing_scroll() { return !failed && tune_known && show_phase() == kShowScroll; }

// In the main process of a render in segments, during the scroll: the clock is moved on
// to just before the next fork (after the last one, to just before the scroll's end).
// Every scroll frame is drawn whole from the tune's position, which follows the clock,
// so the frames that are played are those of a run frame by frame.
void skip_ahead() {
  if (!skipping || !passing_scroll()) return;
  std::uint64_t limit = skip_limit();
  if (segments_forked() < segments_count()) {
    const std::uint64_t next = segments_begin(segments_forked());
    if (next <= kSkipMarginFrames) return;
    // A clock at most this far on has passed at most next - margin video frames.
    limit = std::min(limit, (next - kSkipMarginFrames) * 1000 / options.fps);
  }
  const std::uint64_t read = last_read_within(limit);
  if (read > virtual_tick_reads()) virtual_skip_reads(read);
}

// The scroll's offset at the tick of that read, as the show will draw it.
std::uint64_t offset_at_read(std::uint64_t read) {
  const auto since_tune = static_cast<std::uint32_t>(elapsed_at_read(read) - tune_elapsed);
  return show_scroll_offset(tune_position_after(tune_info, since_tune));
}

// In a process that takes the video's frames, during the scroll, as a frame is about to
// be presented: the clock is moved on past the reads whose frames would be equal to it
// (the same offset; the offset only grows), so the show next draws the frame that
// differs, and the video frames between show this one, as they would frame by frame.
void skip_repeats() {
  const bool takes_frames = encode_worker() || !segments_started();
  if (!repeats_skippable || !takes_frames || !passing_scroll() || virtual_tick_reads() == 0) return;
  const std::uint64_t current = virtual_tick_reads() - 1;
  const std::uint64_t offset = offset_at_read(current);
  // In a short show the text moves at nearly every frame.
  if (offset_at_read(current + 1) != offset) return;
  std::uint64_t same = current + 1, last = last_read_within(skip_limit());
  if (last < same) return;
  if (offset_at_read(last) == offset) {
    same = last;
  } else {
    while (last - same > 1) {
      const std::uint64_t middle = same + (last - same) / 2;
      (offset_at_read(middle) == offset ? same : last) = middle;
    }
  }
  virtual_skip_reads(same + 1);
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
  if (!options.video_path.empty() && !video_ffmpeg_available()) {
    std::fprintf(stderr, "show-render: ffmpeg not found on PATH; the video needs it (install Debian's ffmpeg package)\n");
    return false;
  }
  // The video and the log replace their names only when complete; a name that cannot
  // be written, or that another render is writing, is known before the show runs.
  std::string error;
  int fd = -1;
  if (!options.video_path.empty() && !output_claim(kOutputVideo, options.video_path, fd, error)) {
    std::fprintf(stderr, "show-render: %s\n", error.c_str());
    return false;
  }
  if (!options.log_path.empty()) {
    const int log_fd = output_claim(kOutputLog, options.log_path, fd, error) ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    log_file = log_fd >= 0 ? fdopen(log_fd, "w") : nullptr;
    if (!log_file) {
      if (log_fd >= 0) close(log_fd);
      if (error.empty()) error = "cannot write " + options.log_path + ": " + std::strerror(errno);
      std::fprintf(stderr, "show-render: %s\n", error.c_str());
      output_discard();
      return false;
    }
    std::fputs("frame,tick,position\n", log_file);
  }
  // Its start-up while the show starts up, on cores idle until the first frame.
  if (!options.video_path.empty()) video_launcher_start();
  progress_on = !options.quiet && isatty(STDERR_FILENO);
  ShowObserver observer;
  observer.tune_started = on_tune_started;
  observer.closing_reached = on_closing_reached;
  observer.shutting_down = on_shutting_down;
  show_set_observer(observer);
  return true;
}

namespace {

void take_frame(const VirtualFrame& frame) {
  const std::uint32_t elapsed = frame.tick - options.start_tick;
  if (!started) {
    started = true;
    if (progress_on) progress_start(expected_ms());
    if (!options.video_path.empty()) start_video(true);
  }
  if (encode_worker() && segments_aborted()) encode_worker_end(false, "");
  if (!encode_worker() && !failed && segments_started()) {
    std::string why = segments_failure();
    if (!why.empty()) fail(why);
  }
  // The video frames before the first one show black.
  if (!picture_shown()) advance_video(video_frames_before(elapsed));
  picture_present(frame);

  if (log_file) {
    std::fprintf(log_file, "%" PRIu32 ",%" PRIu32 ",%" PRIu32 "\n", frame.index, frame.tick,
                 music_last_position());
  }
  if (!failed && !png_prefix.empty() &&
      (!options.has_range || (frame.index >= options.range_first && frame.index <= options.range_last))) {
    if (!frames_on) {
      frames_on = true;
      if (!frames_start(png_prefix)) fail(frames_error());
    }
    std::ptrdiff_t pitch = 0;
    const std::uint8_t* pixels = failed ? nullptr : picture_pixels(pitch);
    if (pixels && !frames_submit(frame.index, pixels, pitch)) fail(frames_error());
    if (!failed) ++frames_written;
  }
  if (!hold_set && !options.has_esc_at && closing_reached) {
    hold_set = true;
    virtual_hold_esc_from(frame.tick + options.hold_ms);
  }
  ++frames_seen;
  previous_elapsed = elapsed;
  if (progress_on) draw_progress(progress_ms(elapsed), false);
}

void take_lock() {
  if (!started) return;
  if (encode_worker() && segments_aborted()) encode_worker_end(false, "");
  advance_video(video_frames_before(virtual_last_tick() - options.start_tick));
  stream_sound();
  skip_ahead();
  skip_repeats();
}

// The video joined into its temporary file, read back and checked against the frames
// the clock passed; what it holds is what the summary reports.
void finish_video() {
  std::string error;
  const std::string temporary = output_temporary(kOutputVideo);
  if (!encode_finish(temporary, while_waiting, error) ||
      !video_probe(temporary, video_frames_read, video_seconds_read, error)) {
    fail(error);
  } else if (video_frames_read != encode_frames()) {
    fail("the joined video holds " + std::to_string(video_frames_read) + " frames, not " +
         std::to_string(encode_frames()));
  }
}

// Interrupted: nothing replaces an earlier file, the temporary ones go, and the status
// says which signal it was.
[[noreturn]] void end_interrupted(int number) {
  segments_abort();
  encode_abort();
  if (frames_on) frames_finish();
  if (log_file) std::fclose(log_file);
  log_file = nullptr;
  output_discard();
  if (progress_on && started) std::fputc('\n', stderr);
  workdir_remove();
  if (frames_written > 0) {
    std::fprintf(stderr, "show-render: interrupted, nothing written (the %" PRIu32 " PNG frames made stay in %s/)\n",
                 frames_written, png_prefix.c_str());
  } else {
    std::fprintf(stderr, "show-render: interrupted, nothing written\n");
  }
  std::fflush(nullptr);
  std::exit(128 + number);
}

void finish(unsigned exit_code) {
  end_interrupted_worker();
  const std::uint32_t end_elapsed = virtual_last_tick() - options.start_tick;
  if (interrupt_signal() != 0) end_interrupted(interrupt_signal());
  // ESC before the first frame still makes a video of the black screen, as long as the
  // clock moved; after a failed start-up there is nothing to show.
  if (!started && exit_code == 0 && !options.video_path.empty()) {
    if (video_frames_before(end_elapsed) > 0) {
      start_video(false);
    } else {
      fail("the show ended at its first tick; no video made");
    }
  }
  if (encode_on()) {
    // When the show ended without its shutdown (or before the first frame).
    if (!encode_closed()) {
      advance_video(video_frames_before(end_elapsed));
      close_segment();
    }
    if (!failed) finish_video();
    if (interrupt_signal() != 0) end_interrupted(interrupt_signal());
    if (failed) encode_abort();
  }
  if (frames_on && !frames_finish()) fail(frames_error());
  if (log_file) {
    if (std::fclose(log_file) != 0 && !failed) {
      fail("cannot write " + options.log_path + ": " + std::strerror(errno));
    }
    log_file = nullptr;
  }
  if (interrupt_signal() != 0) end_interrupted(interrupt_signal());
  // Only a run that made everything replaces the earlier files.
  std::string error;
  if (!failed && exit_code == 0) {
    for (OutputFile which : {kOutputVideo, kOutputLog}) {
      if (output_claimed(which) && !output_commit(which, error)) fail(error);
    }
  }
  output_discard();
  if (progress_on && started) draw_progress(progress_ms(end_elapsed), true);
  workdir_remove();
  if (failed) {
    std::fprintf(stderr, "show-render: %s\n", failure.c_str());
    std::fflush(nullptr);
    std::exit(1);
  }
  if (exit_code == 0) print_summary(end_elapsed);
}

// What cannot be had under a memory limit (a buffer, a thread) fails the render with
// its one line instead of ending the process with the outputs half made.
std::string exception_reason(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
  if (dynamic_cast<const std::system_error*>(&e)) return std::string("out of memory (") + e.what() + ")";
  return e.what();
}

// After a failure that interrupted the exit's own work: everything is given up.
[[noreturn]] void end_failed() {
  encode_abort();
  if (frames_on) frames_finish();
  if (log_file) std::fclose(log_file);
  log_file = nullptr;
  output_discard();
  workdir_remove();
  std::fprintf(stderr, "show-render: %s\n", failure.c_str());
  std::fflush(nullptr);
  std::exit(1);
}

}  // namespace

void render_frame(const VirtualFrame& frame, void*) {
  try {
    take_frame(frame);
  } catch (const std::exception& e) {
    fail(exception_reason(e));
  }
}

void render_lock(void*) {
  try {
    take_lock();
  } catch (const std::exception& e) {
    fail(exception_reason(e));
  }
}

void render_exit(unsigned exit_code, void*) {
  try {
    finish(exit_code);
  } catch (const std::exception& e) {
    fail(exception_reason(e));
    end_failed();
  }
}
