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

// A tune decoded for playing: its own decoder over the block, giving the tune's
// frames in order and no more than the scan counted, so the end lands on the length.
struct DecodeReader {
  DecodeSource source{};
  mpg123_handle* decoder = nullptr;
  std::uint32_t frame_bytes = 0;
  std::uint64_t frames_left = 0;
  bool done = false;
};

// Opens reader over the block for a tune the scan found at rate and channels with
// `frames` frames. False when no decoder can be made.
bool decode_reader_open(DecodeReader& reader, const std::uint8_t* data, std::size_t size, int rate,
                        int channels, std::uint64_t frames);
// Fills out with up to size bytes of whole frames; fewer only at the end, and 0
// once the tune is done (all frames given, or the rest cannot be decoded).
std::size_t decode_reader_read(DecodeReader& reader, unsigned char* out, std::size_t size);
void decode_reader_close(DecodeReader& reader);
