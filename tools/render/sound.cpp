#include "sound.h"

#include <algorithm>
#include <cstdlib>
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
std::uint64_t written = 0;     // sample frames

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
  started = true;
  return true;
}

bool sound_started() { return started; }

void sound_forget() {
  started = false;
  video_forget_sound();
}

void sound_tune_started(std::uint32_t elapsed_ms) {
  tune_known = true;
  tune_begin = static_cast<std::uint64_t>(elapsed_ms) * static_cast<std::uint64_t>(tune.rate) / 1000;
}

bool sound_tune_known() { return tune_known; }

long sound_rate() { return tune.rate; }

bool sound_feed(std::uint64_t upto) {
  if (!started) return true;
  const std::uint64_t channels = static_cast<std::uint64_t>(tune.channels);
  static const std::vector<std::int16_t> silence(4096 * 8, 0);
  const std::uint64_t quiet_frames = silence.size() / channels;
  const std::uint64_t begin = tune_known ? tune_begin : ~std::uint64_t{0};
  const std::uint64_t end = tune_known ? begin + tune.frames : begin;
  static std::vector<std::int16_t> piece(silence.size());
  while (written < upto) {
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

void sound_end() {
  video_end_sound();
  tune_close();
  std::free(tune_bytes);
  tune_bytes = nullptr;
}
