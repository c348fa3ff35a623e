// The video's sound track: silence, the tune from the tick its playback began, silence
// after it, as 16-bit PCM, encoded to AAC (192 kb/s) as the video's clock passes it.
// A long track is encoded in pieces at once, each by its own encoder: the pieces are
// cut on AAC frames (1024 sample frames), each encoder starts some frames before its
// piece and runs a few past it, and only the packets of the piece itself are kept, so
// that the joined packets have the timing of one encoder's (the same priming, the tune
// on the same sample, the same length). The last piece streams into its encoder while
// the show plays; the others are written to a file and encoded once complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Pieces of at least this long when their count is left to the render: on many cores a
// single AAC encoder took longer than the video's segments (1.5 s against 1.2 for the
// demo's 46 s on 15), while each piece costs an encoder's start and its early start
// (the demo in 3 pieces was slower than in 4, in 5 no faster).
constexpr std::uint64_t kSoundPieceSeconds = 10;

// Decodes the tune (a silent track when it cannot) and starts the encoders: `pieces`
// of them (0: one per kSoundPieceSeconds of the estimated length, at most `cores`),
// over the track's estimated length in milliseconds (the last piece takes whatever
// follows). False with the reason in error.
bool sound_start(std::uint64_t estimate_ms, int cores, int pieces, std::string& error);
bool sound_started();
// In a forked worker: the track is the main process's; its files and pipe are closed here.
void sound_forget();
// The tune began playing this many milliseconds after the clock's start.
void sound_tune_started(std::uint32_t elapsed_ms);
bool sound_tune_known();
// Sample frames per second of the track.
long sound_rate();
// The track up to sample frame `upto` from now on: a thread of its own writes it, so
// that the show never waits for an encoder. False once an encoder stopped taking
// samples.
bool sound_feed(std::uint64_t upto);
// The track's end: everything up to the last target written, every encoder started and
// its input ended. False when an encoder stopped taking samples.
bool sound_end();
// Once the last target is set (sound_feed's at the video's end): how the video's join
// reads the track (its input arguments) and what it does to it on the way (output
// options), so that it can start before the track is complete. The track is at its
// place once sound_finish returned.
void sound_join_args(std::vector<std::string>& input, std::vector<std::string>& options);
// After sound_end: every encoder waited for and the pieces' packets joined where
// sound_join_args reads them. False with the reason in error.
bool sound_finish(std::string& error);
// Why sound_feed or sound_end gave false.
std::string sound_failure();
// The track given up: the feeder stopped, the encoders ended.
void sound_abort();
