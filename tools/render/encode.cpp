#include "encode.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/rules.h"
#include "memory.h"
#include "picture.h"
#include "segments.h"
#include "sound.h"
#include "video.h"

namespace {

// A segment shorter than this costs more in start-up and keyframes than it saves.
constexpr std::uint64_t kMinSegmentFrames = 30;
// Where one segment a core would be shorter than this, a fifth fewer segments run, each
// encoder with twice its share of the cores in threads: fewer encoders start, and those
// still running near the end take the cores the others have left (an encoder's pace
// varies with its core). Over longer segments the threads' own cost, about a tenth
// more of the encoders' CPU, outweighs it.
constexpr std::uint64_t kShortSegmentFrames = 4000;

bool on = false;
VideoSettings settings;
int segment = 0;  // a worker's, or kSegmentsMain when workers make the video
bool worker = false;
std::uint64_t segment_begin = 0, segment_end = kSegmentOpenEnd;
bool encoding = false;      // this segment's encoder is running
bool segment_done = false;  // and has been closed
std::uint64_t segment_written = 0;
std::uint64_t video_frames = 0;
void (*became_worker)() = nullptr;
int thread_cores = 1;  // the cores the segments' encoder threads are shared out of

std::string gigabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1u << 30));
  return text;
}

// Each of `segments` encoders' threads: its share of the thread cores, at most the
// cores the render takes.
int threads_each(int segments, int cores) {
  return std::min(memory_threads_each(thread_cores, segments), cores);
}

// As many segments at once as the memory free holds, at most those wanted; when even
// one does not fit, its encoder takes fewer threads (each costs memory at every pixel).
int jobs_that_fit(const EncodeSetup& setup) {
  const std::uint64_t free = memory_available();
  const bool short_segments =
      setup.jobs > 1 && setup.estimate / static_cast<std::uint64_t>(setup.jobs) < kShortSegmentFrames;
  const int jobs = short_segments ? setup.jobs - setup.jobs / 5 : setup.jobs;
  thread_cores = short_segments ? 2 * setup.cores : setup.cores;
  const int wanted = setup.jobs > 1 ? segments_plan(jobs, setup.estimate, kMinSegmentFrames) : 1;
  const int fit = memory_segments_that_fit(wanted, thread_cores, settings.width, settings.height, free);
  if (fit == wanted && (free == 0 || wanted > 1)) return fit;
  int threads = threads_each(fit, setup.cores);
  const std::uint64_t room = free / 10 * 9;
  while (fit == 1 && threads > 1 && memory_per_segment(settings.width, settings.height, threads) > room) --threads;
  const std::uint64_t each = memory_per_segment(settings.width, settings.height, threads);
  if (fit == wanted && threads == setup.cores && each <= room) return fit;
  // Limited by the memory: the encoders' threads are set, not left to their own choice.
  settings.threads = threads;
  const std::string size = std::to_string(settings.width) + "x" + std::to_string(settings.height);
  if (fit < wanted) {
    std::fprintf(stderr,
                 "show-render: encoding %d video segment%s at once, not %d: each at %s needs about %s, "
                 "and %s are free\n",
                 fit, fit == 1 ? "" : "s", wanted, size.c_str(), gigabytes(each).c_str(), gigabytes(free).c_str());
  }
  if (each > room) {
    std::fprintf(stderr,
                 "show-render: the encoder at %s needs about %s, and only %s are free: it may be killed "
                 "for want of memory\n",
                 size.c_str(), gigabytes(each).c_str(), gigabytes(free).c_str());
  }
  return fit;
}

bool start_workers(int jobs, int cores, std::uint64_t estimate, bool mark_repeats, std::string& error) {
  // The first segment holds the fade-in, whose every frame changes whole (drawn,
  // converted and encoded whole): it is shorter by a quarter of the fade's frames. In
  // even shares on the demo (15 segments, the first nearly all fade) the first took 1.2
  // to 1.6 s, the others 0.8 to 1.4.
  const std::uint64_t fade_frames = std::uint64_t{kFadeInMs} * settings.fps / 1000;
  if (!segments_start(jobs, estimate, kMinSegmentFrames, fade_frames / 4, error)) return false;
  segment = kSegmentsMain;
  // Without the marks every worker compares its frames itself.
  if (mark_repeats) picture_share_repeats();
  // With several encoders at once, each gets its share of the cores.
  if (segments_count() > 1) settings.threads = threads_each(segments_count(), cores);
  return true;
}

// In the main process: the workers of the segments that begin before frame `due`,
// forked now, so that each carries on from the show's state at its first frame.
// In a new worker, false is returned with segment set to its own.
bool fork_workers(std::uint64_t due, std::string& error) {
  while (segments_forked() < segments_count() && segments_begin(segments_forked()) < due) {
    const int k = segments_fork(error);
    if (k == kSegmentsFailed) return false;
    if (k == kSegmentsMain) continue;
    segment = k;
    segment_begin = segments_begin(k);
    segment_end = segments_end(k);
    worker = true;
    // The main process keeps the sound track's encoders and their inputs.
    sound_forget();
    picture_became_worker();
    if (became_worker) became_worker();
    break;
  }
  return true;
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

}  // namespace

bool encode_start(const EncodeSetup& setup, std::string& error) {
  if (!video_prepare(error)) return false;
  on = true;
  settings.fps = setup.fps;
  if (setup.width) {
    settings.width = setup.width;
    settings.height = setup.height;
  }
  settings.smooth = setup.smooth;
  became_worker = setup.became_worker;
  if (setup.cores_given) settings.threads = setup.cores;
  const int jobs = jobs_that_fit(setup);
  if (jobs > 1 && !start_workers(jobs, setup.cores, setup.estimate, setup.mark_repeats, error)) return false;
  return sound_start(setup.estimate * 1000 / setup.fps, setup.cores, setup.sound_pieces, error);
}

bool encode_on() { return on; }
bool encode_worker() { return worker; }

void encode_worker_end(bool ok, const std::string& reason) {
  std::string why = reason;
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

bool encode_close(std::string& error) {
  if (worker) encode_worker_end(true, "");
  if (segment_done) return true;
  segment_done = true;
  return !encoding || video_close_segment(error);
}

bool encode_closed() { return segment_done; }

bool encode_advance(std::uint64_t due, std::string& error) {
  if (!on) return true;
  if (segment == kSegmentsMain) {
    if (!fork_workers(due, error)) return false;
    if (segment == kSegmentsMain) {
      video_frames = std::max(video_frames, due);
      return true;
    }
  }
  while (!segment_done && video_frames < due && video_frames < segment_end) {
    if (video_frames < segment_begin) {
      video_frames = std::min(due, segment_begin);
      continue;
    }
    if (!encoding) {
      if (!video_open_segment(segment, settings, error)) return false;
      encoding = true;
    }
    if (!video_write_frame(picture_yuv(video_spare_picture()))) {
      // The encoder's own end says more than the broken pipe.
      std::string status;
      error = "ffmpeg stopped taking frames";
      segment_done = true;
      if (!video_close_segment(status)) error += " (" + status + ")";
      return false;
    }
    ++video_frames;
    ++segment_written;
  }
  video_frames = std::max(video_frames, due);
  if (segment_done) return true;
  if (worker) segments_report(segment, segment_written);
  if (video_frames >= segment_end) return encode_close(error);
  return true;
}

std::uint64_t encode_frames() { return video_frames; }

std::uint64_t encode_done() { return segments_started() ? segments_progress() : segment_written; }

bool encode_finish(const std::string& path, void (*tick)(), std::string& error) {
  const std::uint64_t total = video_frames;
  sound_feed(total * static_cast<std::uint64_t>(sound_rate()) / settings.fps);
  // The joiner's start-up (a large program to load) while the encoders finish.
  std::vector<std::string> sound_input, sound_options;
  sound_join_args(sound_input, sound_options);
  bool ok = video_join_begin(path, sound_input, sound_options, error);
  if (ok) {
    ok = sound_end();
    if (!ok) error = sound_failure();
  }
  if (ok && segments_started()) ok = segments_wait(tick, error);
  if (ok) ok = sound_finish(error);
  std::vector<std::uint64_t> frames;
  if (ok) {
    std::uint64_t joined = total;
    frames = segment_frames(joined);
    if (joined == 0) {
      ok = false;
      error = "no video frame was encoded";
    } else if (joined < total) {
      ok = false;
      error = "the video's segments do not follow on (a worker's show ended early)";
    }
  }
  if (ok) ok = video_join_end(settings.fps, frames, error);
  if (!ok) return false;
  video_remove_parts();
  return true;
}

void encode_abort() {
  if (!on) return;
  if (!worker) sound_abort();
  segments_abort();
  std::string ignored;
  if (segments_started() && !worker) segments_wait(nullptr, ignored);
  video_abort();
}
