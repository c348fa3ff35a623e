// The Linux library's choice of device, and its load and unload hooks.
#include <unistd.h>

#include <cstdlib>

#include "device.h"
#include "sdl/sdl_device.h"

const AudioDevice& audio_device_choose() {
  return audio_clock_handed_over() ? kAudioClockDevice : kSdlDevice;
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
