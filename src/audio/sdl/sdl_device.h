// The SDL device (device.h), the Linux library's output.
#pragma once

#include "device.h"

extern const AudioDevice kSdlDevice;
