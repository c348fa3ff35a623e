#include "sound.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "assets/archive.h"
#include "base/rules.h"
#include "tune.h"
#include "video.h"

namespace {

TuneInfo tune;
void* tune_bytes = nullptr;  // the MP3, read as the track passes it
bool started = false;
bool tune_known = false;
std::uint64_t tune_begin = 0;  // the sample frame the tune starts at
std::uint64_t written = 0;     // sample frames, by the feeder

// The feeder thread writes the track into the encoder's pipe, so that the show (and
// the forks of the segments' workers) never waits for the AAC encoder: the show only
// raises the target. The tune's start and the target are shared under the lock.
std::thread feeder;
std::mutex lock;
std::condition_variable changed;
std::uint64_t target = 0;
bool ending = false;
std::atomic<bool> abandoned{false};
bool feed_failed = false;

void feed();

void load_tune(TuneInfo& into) {
  std::uint32_t size = 0;
  tune_bytes = load_asset(kTuneAsset, &size);
  if (!tune_bytes || !tune_open(tune_bytes, size, into)) {
    // The show played it, so this should not happen; a silent track keeps the video.
    into = TuneInfo{};
    into.rate = 44100;
    into.channels = 2;
  }
}

}  // namespace

bool sound_start(std::string& error) {
  load_tune(tune);
  if (!video_open_sound(tune.rate, tune.channels, error)) return false;
  try {
    feeder = std::thread(feed);
  } catch (const std::system_error& e) {
    error = std::string("out of memory (no thread for the sound track: ") + e.what() + ")";
    video_stop_sound();
    return false;
  }
  started = true;
  return true;
}

bool sound_started() { return started; }

void sound_forget() {
  // Forked: the feeder thread is not in this process, and nothing of its state (its
  // lock least of all) is touched from here on; the process ends with _exit.
  started = false;
  video_forget_sound();
}

void sound_tune_started(std::uint32_t elapsed_ms) {
  if (!started) return;
  std::lock_guard<std::mutex> guard(lock);
  tune_known = true;
  tune_begin = static_cast<std::uint64_t>(elapsed_ms) * static_cast<std::uint64_t>(tune.rate) / 1000;
}

bool sound_tune_known() {
  if (!started) return false;
  std::lock_guard<std::mutex> guard(lock);
  return tune_known;
}

long sound_rate() { return tune.rate; }

namespace {

// Sample frames [written, upto) of the track, with the tune from `begin` (when known).
bool write_track(std::uint64_t upto, bool known, std::uint64_t tune_start) {
  const std::uint64_t channels = static_cast<std::uint64_t>(tune.channels);
  static const std::vector<std::int16_t> silence(4096 * 8, 0);
  const std::uint64_t quiet_frames = silence.size() / channels;
  const std::uint64_t begin = known ? tune_start : ~std::uint64_t{0};
  const std::uint64_t end = known ? begin + tune.frames : begin;
  static std::vector<std::int16_t> piece(silence.size());
  while (written < upto) {
    if (abandoned.load()) return false;
    std::uint64_t count;
    const std::int16_t* data;
    if (written < begin || written >= end) {
      count = std::min(upto, written < begin ? begin : upto) - written;
      count = std::min(count, quiet_frames);
      data = silence.data();
    } else {
      count = std::min(std::min(upto, end) - written, quiet_frames);
      std::size_t got = tune_read(piece.data(), static_cast<std::size_t>(count));
      // A tune that stops decoding early keeps its length in silence.
      std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got * channels),
                piece.begin() + static_cast<std::ptrdiff_t>(count * channels), std::int16_t{0});
      data = piece.data();
    }
    if (!video_write_sound(data, count * channels)) return false;
    written += count;
  }
  return true;
}

void feed() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    changed.wait(guard, [] { return ending || target > written; });
    if (abandoned || target <= written) return;  // given up, or ending with all of it written
    const std::uint64_t upto = target;
    const bool known = tune_known;
    const std::uint64_t begin = tune_begin;
    guard.unlock();
    const bool ok = write_track(upto, known, begin);
    guard.lock();
    if (!ok) {
      feed_failed = true;
      return;
    }
  }
}

}  // namespace

bool sound_feed(std::uint64_t upto) {
  if (!started) return true;
  std::lock_guard<std::mutex> guard(lock);
  if (upto > target) {
    target = upto;
    changed.notify_all();
  }
  return !feed_failed;
}

bool sound_end() {
  if (feeder.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock);
      ending = true;
    }
    changed.notify_all();
    feeder.join();
  }
  const bool ok = !feed_failed;
  video_end_sound();
  tune_close();
  std::free(tune_bytes);
  tune_bytes = nullptr;
  return ok;
}

void sound_abort() {
  if (feeder.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock);
      ending = true;
      abandoned = true;
    }
    changed.notify_all();
    // The encoder still reads, so the write in hand ends; the feeder stops after it.
    feeder.join();
  }
  video_stop_sound();
}
