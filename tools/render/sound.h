// The video's sound track: silence, the tune from the tick its playback began, silence
// after it, streamed as 16-bit PCM into its AAC encoder as the video's clock passes it.
#pragma once

#include <cstdint>
#include <string>

// Decodes the tune (a silent track when it cannot) and starts the encoder. False
// with the reason in error.
bool sound_start(std::string& error);
bool sound_started();
// In a forked worker: the track is the main process's; its pipe is closed here.
void sound_forget();
// The tune began playing this many milliseconds after the clock's start.
void sound_tune_started(std::uint32_t elapsed_ms);
bool sound_tune_known();
// Sample frames per second of the track.
long sound_rate();
// The track up to sample frame `upto` (those written already are skipped). False when
// the encoder stopped taking them.
bool sound_feed(std::uint64_t upto);
// The track's end: the encoder finishes (the join waits for it).
void sound_end();
