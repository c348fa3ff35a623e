// The tune decoded to 16-bit PCM, for the video's sound track and the progress total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct TunePcm {
  long rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;  // interleaved, channels per sample frame
  std::size_t frames() const { return channels ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// Decodes an MP3 held in memory (gapless, as the audio library plays it). False when
// it is not an MP3 stream.
bool tune_decode(const void* bytes, std::size_t size, TunePcm& out);

// The tune's length in milliseconds without decoding it, 0 when it is not an MP3 stream.
std::uint64_t tune_length_ms(const void* bytes, std::size_t size);
