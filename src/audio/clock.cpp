// The clock device: no output at all. The position is the time elapsed since play,
// in whole sample frames at the tune's rate. Headless hosts hand over their own
// clock (the show's frames then follow its tick exactly); otherwise, and for a
// stream whose real device could not play, the system's steady clock runs it.
#include <chrono>

#include "device.h"

namespace {

// Plain storage: read by unload hooks after C++ globals may be gone.
AudioHostClockRead g_host_clock = nullptr;

struct ClockVoice {
  int rate;
  std::uint64_t frames;
  std::uint32_t at_play = 0;  // the clock at play
  std::uint32_t now = 0;      // and at the last read
};

// The clock's value, or `last` when the host's clock cannot be read.
std::uint32_t clock_read(std::uint32_t last) {
  if (g_host_clock) {
    std::uint32_t now = 0;
    return g_host_clock(&now) ? now : last;
  }
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool clock_open(int) { return true; }
bool clock_start() { return true; }
void clock_close(bool) {}

AudioVoice clock_voice_open(const AudioTune& tune) {
  return new ClockVoice{tune.rate, tune.frames};
}

bool clock_voice_play(AudioVoice handle) {
  auto* voice = static_cast<ClockVoice*>(handle);
  voice->at_play = voice->now = clock_read(0);
  return true;
}

std::uint64_t clock_voice_heard(AudioVoice handle) {
  auto* voice = static_cast<ClockVoice*>(handle);
  voice->now = clock_read(voice->now);
  std::uint32_t elapsed = voice->now - voice->at_play;  // wraps like the tick
  std::uint64_t frames =
      static_cast<std::uint64_t>(elapsed) * static_cast<std::uint64_t>(voice->rate) / 1000u;
  return frames < voice->frames ? frames : voice->frames;
}

void clock_voice_close(AudioVoice handle, bool) { delete static_cast<ClockVoice*>(handle); }

}  // namespace

const AudioDevice kAudioClockDevice = {
    "clock",          clock_open,        clock_start,       clock_close,
    clock_voice_open, clock_voice_play,  clock_voice_heard, clock_voice_close,
};

void audio_clock_hand_over(AudioHostClockRead clock) { g_host_clock = clock; }

bool audio_clock_handed_over() { return g_host_clock != nullptr; }
