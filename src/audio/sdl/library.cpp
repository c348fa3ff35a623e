// The Linux library's choice of device, and its load and unload hooks.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>

#include "device.h"
#include "pulse/pulse_device.h"
#include "sdl/sdl_device.h"

namespace {

// The sound server is asked first unless SDL_AUDIODRIVER names another driver
// (dummy in the tests, alsa, disk ...): those stay SDL's, as SDL spells them.
bool library_pulse_allowed() {
  const char* driver = std::getenv("SDL_AUDIODRIVER");
  return !driver || !*driver || strcasecmp(driver, "pulseaudio") == 0 ||
         strcasecmp(driver, "pulse") == 0;
}

}  // namespace

// A host's clock when it handed one over; else the sound server when one answers;
// else SDL (ALSA, or whatever SDL_AUDIODRIVER names). A server that takes the
// connection but does not answer (stopped, stuck) gets the show silently on the
// steady clock: SDL's own PulseAudio driver would wait for its answer for ever.
const AudioDevice& audio_device_choose() {
  if (audio_clock_handed_over()) return kAudioClockDevice;
  if (library_pulse_allowed()) {
    switch (pulse_device_connect()) {
      case PulseAnswer::kReady: return kPulseDevice;
      case PulseAnswer::kSilent: return kAudioClockDevice;
      case PulseAnswer::kNone: break;
    }
  }
  return kSdlDevice;
}

namespace {

// A headless host's loader offers its clock while it loads the library (host_clock.h).
__attribute__((constructor)) void audio_load() {
  AudioHostClockRead clock =
      audio_host_clock_parse(std::getenv(kAudioHostClockVariable), static_cast<long>(getpid()));
  if (clock) audio_clock_hand_over(clock);
}

// A host that unloads the library without BASS_Free must not leave the device thread
// running code that is about to disappear.
__attribute__((destructor)) void audio_unload() { audio_release(true); }

}  // namespace
