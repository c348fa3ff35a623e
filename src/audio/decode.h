// MP3 decoding shared by the audio library's outputs: libmpg123 reading the
// caller's memory block in place, 16-bit signed samples.
#pragma once

#include <mpg123.h>

#include <cstddef>
#include <cstdint>

// The caller's block, read in place by libmpg123.
struct DecodeSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

// What the whole block decodes to.
struct DecodeScan {
  int rate = 0;
  int channels = 0;
  std::uint64_t frames = 0;  // sample frames, gaps trimmed
  std::uint32_t length = 0;  // those frames in bytes, below the library's error value
};

// A decoder reading the block from its start, giving signed 16-bit samples at the
// given rate and channel count, or at any rate and either count when rate is 0.
mpg123_handle* decode_open(DecodeSource& source, long rate, int channels);

// Decodes the whole block once: the exact length is what decodes. False when it
// holds no MP3 audio of one or two channels, or more than a 32-bit byte count.
bool decode_scan(DecodeSource& source, DecodeScan& scan);
