// The tune: the audio library unpacked to "sound.dll", bound by name, playing from memory.
#pragma once

#include <cstdint>

int music_open();
std::uint32_t music_start();
std::uint32_t music_position();
int music_is_playing();
void music_close();

// The last value music_position returned, 0 before the first call (for show-render's log).
std::uint32_t music_last_position();
