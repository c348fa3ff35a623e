// The audio library's stream core and the devices it plays through.
//
// The core (stream.cpp) owns everything the eight entry points promise: the stream
// table and its handles, the scan that gives each tune its exact length, and the
// position's rules (0 before play, never backwards, capped at the length, latched
// at the end). A device only moves sound: it gets the output ready, plays each
// stream's decoded PCM and says how many of its sample frames have been heard.
// Every system has its devices (pulse/ and sdl/ on Linux, windows/, web/, the clock
// in clock.cpp) and one audio_device_choose; a new output is one more AudioDevice
// and its choice there, with no change to the core.
//
// Threads: the core calls every operation on the caller's thread. A device that
// plays on a thread of its own (SDL's callback, waveOut's feeder) keeps what that
// thread touches to itself and guards it; the core holds no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/host_clock.h"
#include "decode.h"

// One stream's tune as the core hands it to a device: where its MP3 bytes lie (the
// caller's block, read in place and unchanged while the stream lives) and what the
// scan found. The device decodes it with a DecodeReader of its own (decode.h),
// which gives no more than `frames` sample frames.
struct AudioTune {
  const std::uint8_t* data;
  std::size_t size;
  int rate;               // Hz, the tune's own
  int channels;           // 1 or 2
  std::uint64_t frames;   // sample frames the whole tune decodes to, > 0
};

// A device's per-stream state; each device defines its own and casts.
using AudioVoice = void*;

struct AudioDevice {
  const char* name;

  // BASS_Init: gets the output ready for streams mixed at `rate` Hz (the host asks
  // for 44100; the device may resample). False: there is no output, and BASS_Init
  // fails. Called once before any other operation, and again only after close.
  bool (*open)(int rate);
  // BASS_Start: the output runs. False: BASS_Start fails.
  bool (*start)();
  // BASS_Free and unloading: every voice is closed already; stops and releases the
  // output. `wait` is false when the system forbids waiting here (Windows' loader
  // lock): then nothing may be waited for, even at the cost of a forced stop.
  void (*close)(bool wait);

  // At stream creation: what playing this tune needs, made ready but silent.
  // Null: the stream is refused.
  AudioVoice (*voice_open)(const AudioTune& tune);
  // Starts the voice from the tune's first frame. False: it cannot play; the core
  // then closes it and lets the clock device follow the time instead, so the
  // position still runs to the end.
  bool (*voice_play)(AudioVoice voice);
  // Sample frames of the tune heard since play, at most tune.frames, and equal to
  // tune.frames only once the last of them has been heard. It may stand still or,
  // briefly, run behind an earlier answer (the core keeps the position rising).
  std::uint64_t (*voice_heard)(AudioVoice voice);
  // Stops the voice and frees it; `wait` as for close.
  void (*voice_close)(AudioVoice voice, bool wait);
};

// The device this system plays through, chosen once per BASS_Init (defined once
// per system, beside its devices).
const AudioDevice& audio_device_choose();

// The clock device: plays nothing, and counts as heard the frames that the time
// elapsed since play spans. Its time is the host's clock when one was handed over
// (audio_clock_hand_over), otherwise the system's steady clock.
extern const AudioDevice kAudioClockDevice;

// Hands the library the clock of a headless host (the host's millisecond tick,
// unsigned and wrapping at 2^32, in *now; 0 when it cannot be read, and the last
// value stands), for every later BASS_Init: the clock device is chosen then. Not an
// entry point: the library takes it from its loader (host_clock.h) as it loads, and
// a program built with the library's sources may call it.
void audio_clock_hand_over(AudioHostClockRead clock);
bool audio_clock_handed_over();

// Ends everything at once, as BASS_Free does; for a system's unload hook.
void audio_release(bool wait);
