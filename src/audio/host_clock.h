// How a headless host hands the audio library its clock: while the host's loader
// loads the library, the environment holds the clock's address and the host's
// process id; the library takes it as it loads and the loader clears it right after.
// The process id keeps any other program that sees the variable (a child started
// in that moment) from taking an address of another process.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>

inline constexpr const char* kAudioHostClockVariable = "SHOW_AUDIO_HOST_CLOCK";

using AudioHostClockRead = int (*)(std::uint32_t* now);

// "<pid>:<address in hex>", into text of at least 48 bytes.
inline void audio_host_clock_format(char* text, std::size_t size, long pid,
                                    AudioHostClockRead clock) {
  std::snprintf(text, size, "%ld:%" PRIxPTR, pid, reinterpret_cast<std::uintptr_t>(clock));
}

// The clock named by text, if it names one for process `pid`; null otherwise.
inline AudioHostClockRead audio_host_clock_parse(const char* text, long pid) {
  if (!text) return nullptr;
  long owner = 0;
  std::uintptr_t address = 0;
  int used = 0;
  if (std::sscanf(text, "%ld:%" SCNxPTR "%n", &owner, &address, &used) != 2 || text[used] != '\0' ||
      owner != pid || address == 0)
    return nullptr;
  return reinterpret_cast<AudioHostClockRead>(address);
}
