// The tune: the audio library unpacked to "sound.dll", bound by name, playing from memory.
#pragma once

#include <cstdint>

// Unpacks the asset "bass.dll" to "sound.dll" in the working directory, loads and
// binds it, starts the output and opens the tune "lmvend.mp3" as a stream from
// memory. 1 on success, 0 on any failure (the reason recorded); what was taken so far
// stays for music_close.
int music_open();

// Starts the tune (once, not looping) and returns its length as the library reports
// it, read before playback: bytes of decoded audio, unscaled.
std::uint32_t music_start();

// Where playback stands, in the same unit as music_start's length: from 0 up to the
// length while the tune plays. One library call each, nothing cached.
std::uint32_t music_position();

// Non-zero while the tune plays, 0 once it has played to its end (and from then on).
int music_is_playing();

// Frees the library, unloads it, then deletes the "sound.dll" this run made; each
// only when held, so it is safe without music_open and twice. The tune's block stays.
void music_close();

// The last value music_position returned, 0 before the first call (for show-render's log).
std::uint32_t music_last_position();
