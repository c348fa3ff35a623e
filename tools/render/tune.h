// The tune as the audio library measures and plays it (audio/decode.h): its format
// and exact length from one scan of its frames, and its 16-bit PCM decoded piece by
// piece, in order, so that the whole track is never held in memory.
#pragma once

#include <cstddef>
#include <cstdint>

struct TuneInfo {
  long rate = 0;
  int channels = 0;
  std::uint64_t frames = 0;  // sample frames, exactly what the audio library plays
};

// Opens the MP3 held in memory for reading; the bytes stay the caller's and must
// stay in place until tune_close. False when it holds no tune the show can play.
bool tune_open(const void* bytes, std::size_t size, TuneInfo& info);
// The next sample frames, up to `frames` of them, into out (interleaved, channels
// samples a frame); fewer only at the end, 0 after it.
std::size_t tune_read(std::int16_t* out, std::size_t frames);
void tune_close();

// The tune's format and exact length from a scan of its frames; false when it is no
// tune the show can play.
bool tune_measure(const void* bytes, std::size_t size, TuneInfo& info);

// The position in bytes that the audio library reports `elapsed` ms after the tune began
// playing, when the host's clock runs it (its clock device, as under show-render).
std::uint32_t tune_position_after(const TuneInfo& info, std::uint32_t elapsed);
