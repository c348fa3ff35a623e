// MP3 tunes made in code with libmp3lame, and what libmpg123 decodes from them.
#pragma once

#include <cstdint>

#include "support/fixtures.h"

// A sine tone of `frames` sample frames at `rate` Hz, mono (channels 1) or stereo
// (channels 2), encoded as constant-bitrate MP3 with the encoder's gapless tag, so a
// gapless decoder gives back exactly `frames` frames. In stereo the right channel
// plays a fifth above the left.
Bytes mp3_tone(std::uint32_t frames, int rate = 44100, int channels = 2,
               double frequency = 440.0);

// A tune instead of a tone: four struck notes a second dying away, over a held bass
// (in stereo the right channel a fifth above, its bass another note).
Bytes mp3_notes(std::uint32_t frames, int rate = 44100, int channels = 2);

// How a fixture is encoded: constant or variable bitrate, with or without the
// encoder's gapless header (without it a decoder gives whole MP3 frames).
struct Mp3Encoding {
  bool variable_bitrate = false;
  bool gapless_header = true;
};
Bytes mp3_tone(std::uint32_t frames, int rate, int channels, const Mp3Encoding& encoding);

// An ID3v2.3 tag holding a picture frame (APIC) of `picture_bytes` bytes, which
// starts like a JPEG and MP3 frame sync, as cover art does.
Bytes mp3_id3v2_cover(std::size_t picture_bytes);

// The same, `milliseconds` long (rounded down to whole frames).
Bytes mp3_tone_ms(std::uint32_t milliseconds, int rate = 44100, int channels = 2,
                  double frequency = 440.0);

struct Mp3Decoded {
  bool ok = false;          // at least one frame decoded
  int rate = 0;             // sample rate of the first frame
  int channels = 0;
  std::uint64_t frames = 0; // sample frames libmpg123 decodes (gapless, its default)
  std::uint64_t bytes() const { return frames * 2u * static_cast<unsigned>(channels); }
};

// Decodes the whole block with libmpg123 (16-bit output) and counts what comes out.
Mp3Decoded mp3_decode(const Bytes& mp3);
