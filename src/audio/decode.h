// The tune's MP3 decoding, one library for all who measure or play it: the audio
// library (both systems), show-render and `stuffpack check`. libmpg123 reads the
// caller's memory block in place and gives signed 16-bit samples at the tune's own
// rate and channel count, with the encoder's gaps trimmed.
#pragma once

#include <mpg123.h>

#include <cstddef>
#include <cstdint>

// What the whole block decodes to, found by a scan of its frames.
struct DecodeScan {
  int rate = 0;
  int channels = 0;
  std::uint64_t frames = 0;  // sample frames, gaps trimmed
  std::uint32_t length = 0;  // those frames in bytes, below the library's error value
  const char* problem = nullptr;  // why the scan failed, in a few words
};

// The exact length of what the block decodes to, without decoding it: the frames
// are parsed, not synthesised, and the encoder's gapless header trims them as the
// decoder does. A block whose frames change format (or that damage makes look so)
// is decoded whole instead, so the length is still exactly what plays. False, with
// the problem, when it holds no MP3 audio of one or two channels, or more than a
// 32-bit byte count of it.
bool decode_scan(const std::uint8_t* data, std::size_t size, DecodeScan& scan);

// The caller's block, read in place by libmpg123.
struct DecodeSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

// A tune decoded for playing: its own decoder over the block, giving the tune's
// frames in order and no more than the scan counted, so the end lands on the length.
struct DecodeReader {
  DecodeSource source{};
  mpg123_handle* decoder = nullptr;
  std::uint32_t frame_bytes = 0;
  std::uint64_t frames_left = 0;
  bool done = false;
};

// Opens reader over the block for the tune its scan found: `frames` sample frames
// at rate and channels. False when no decoder can be made.
bool decode_reader_open(DecodeReader& reader, const std::uint8_t* data, std::size_t size, int rate,
                        int channels, std::uint64_t frames);
// Fills out with up to size bytes of whole frames; fewer only at the end, and 0
// once the tune is done (all frames given, or the rest cannot be decoded).
std::size_t decode_reader_read(DecodeReader& reader, unsigned char* out, std::size_t size);
void decode_reader_close(DecodeReader& reader);
