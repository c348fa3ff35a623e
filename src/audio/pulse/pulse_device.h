// The PulseAudio device (device.h), the Linux library's output where a sound server
// answers (PulseAudio, or PipeWire's pulse server).
#pragma once

#include "device.h"

extern const AudioDevice kPulseDevice;

// Connects to the user's sound server, never starting one, and waits a moment at
// most for its answer. True when it answers; the connection is then kept for the
// device's open. False leaves nothing behind.
bool pulse_device_connect();
