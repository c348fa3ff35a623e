// The PulseAudio device (device.h), the Linux library's output where a sound server
// answers (PulseAudio, or PipeWire's pulse server).
#pragma once

#include "device.h"

extern const AudioDevice kPulseDevice;

enum class PulseAnswer {
  kReady,   // connected; the connection is kept for the device's open
  kNone,    // no server, or it refused
  kSilent,  // a server took the connection but did not answer in time (stopped, stuck)
};

// Connects to the user's sound server, never starting one, and waits a moment at
// most for its answer. Anything but kReady leaves nothing behind.
PulseAnswer pulse_device_connect();
