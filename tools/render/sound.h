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
// The track up to sample frame `upto` from now on: a thread of its own writes it, so
// that the show never waits for the encoder. False once the encoder stopped taking
// samples.
bool sound_feed(std::uint64_t upto);
// The track's end: everything up to the last target written, the encoder's input
// ended (the join waits for it). False when the encoder stopped taking samples.
bool sound_end();
// The track given up: the feeder stopped, the encoder ended.
void sound_abort();
