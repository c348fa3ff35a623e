/*
 * Synthesises sample data in memory, encodes it with LAME, and measures MP3 blocks by decoding
 * them with mpg123. The tone and tune makers all go through one encoding function, which differs
 * by bitrate mode, gapless tag and waveform. The cover tag is assembled byte by byte without the
 * encoder. Encoding problems throw, while a decoder that cannot be set up or yields nothing is
 * reported through the result's ok flag.
 */
#include "support/mp3_fixtures.h"

#include <lame/lame.h>
#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <stdexcept>
#include <vector>

namespace {

// The whole waveform is computed first, encoded in one call and flushed, and then the start of the
// output is overwritten with the finished tag. With notes set, the tone samples are replaced, so
// frequency has no effect on the result. The failure paths after lame_init close the encoder
// before they throw.
Bytes mp3_encode(std::uint32_t frames, int rate, int channels, double frequency,
                 const Mp3Encoding& encoding, bool notes = false) {
  if (channels != 1 && channels != 2) throw std::invalid_argument("mp3_tone: 1 or 2 channels");
  lame_global_flags* lame = lame_init();
  if (!lame) throw std::runtime_error("lame_init failed");
  lame_set_in_samplerate(lame, rate);
  lame_set_out_samplerate(lame, rate);
  lame_set_num_channels(lame, channels);
  lame_set_mode(lame, channels == 1 ? MONO : JOINT_STEREO);
  if (encoding.variable_bitrate) {
    lame_set_VBR(lame, vbr_default);
    lame_set_VBR_quality(lame, 4);
  } else {
    lame_set_brate(lame, 128);
  }
  lame_set_quality(lame, 7);  // fast; the tone's fidelity does not matter
  lame_set_bWriteVbrTag(lame, encoding.gapless_header ? 1 : 0);
  if (lame_init_params(lame) < 0) {
    lame_close(lame);
    throw std::runtime_error("lame_init_params failed");
  }

  const double kPi = 3.14159265358979323846;
  std::vector<short> left(frames), right(frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    // The level swells and fades, so a variable bitrate varies.
    double level = encoding.variable_bitrate ? 2000.0 + 14000.0 * std::fabs(std::sin(3.0 * t)) : 12000.0;
    left[i] = static_cast<short>(level * std::sin(2.0 * kPi * frequency * t));
    right[i] = static_cast<short>(level * std::sin(2.0 * kPi * frequency * 1.5 * t));
    if (notes) {
      // Four notes a second, each struck (a 10 ms rise) and dying away, over a held bass.
      static const double melody[] = {262, 330, 392, 523, 392, 330, 294, 349, 440, 587, 440, 349};
      // The whole part of beat picks the note and the fraction is the time within it. At t = 0.6
      // beat is 2.4, so the note is melody[2], 392 Hz, at phase 0.4, where the envelope is
      // exp(-1), about 0.37. The melody repeats after twelve notes, or three seconds. The peaks of
      // 9000 and 3000 add up to 12000, well inside a short.
      const double beat = t * 4.0, phase = beat - std::floor(beat);
      const double note = melody[static_cast<std::size_t>(beat) % 12];
      const double envelope = std::min(1.0, phase * 25.0) * std::exp(-2.5 * phase);
      left[i] = static_cast<short>(9000.0 * envelope * std::sin(2.0 * kPi * note * t) +
                                   3000.0 * std::sin(2.0 * kPi * 131.0 * t));
      right[i] = static_cast<short>(9000.0 * envelope * std::sin(2.0 * kPi * note * 1.5 * t) +
                                    3000.0 * std::sin(2.0 * kPi * 196.0 * t));
    }
  }

  // 1.25 bytes per sample plus 7200 is LAME's documented worst case for one encode call; the extra
  // 16384 leaves room for the flush, which writes behind those bytes.
  Bytes out(static_cast<std::size_t>(1.25 * frames + 7200 + 16384));
  std::size_t used = 0;
  int n = lame_encode_buffer(lame, left.data(), channels == 2 ? right.data() : nullptr,
                             static_cast<int>(frames), out.data(),
                             static_cast<int>(out.size()));
  // An error from the encode call skips the flush and leaves n negative, so the one test below
  // catches a failure of either call.
  if (n >= 0) {
    used += static_cast<std::size_t>(n);
    n = lame_encode_flush(lame, out.data() + used, static_cast<int>(out.size() - used));
  }
  if (n < 0) {
    lame_close(lame);
    throw std::runtime_error("lame encoding failed");
  }
  used += static_cast<std::size_t>(n);
  out.resize(used);
  // The tag frame at the start holds the delay and padding; it is only known now.
  unsigned char tag[2880];
  // This has to follow the flush. The encoder has already reserved a frame for the tag at the
  // start of the stream, so the copy replaces bytes and the length stays the same.
  std::size_t tag_size = lame_get_lametag_frame(lame, tag, sizeof tag);
  if (encoding.gapless_header && tag_size > 0 && tag_size <= out.size())
    std::copy(tag, tag + tag_size, out.begin());
  lame_close(lame);
  return out;
}

}  // namespace

Bytes mp3_tone(std::uint32_t frames, int rate, int channels, double frequency) {
  return mp3_encode(frames, rate, channels, frequency, Mp3Encoding{});
}

Bytes mp3_notes(std::uint32_t frames, int rate, int channels) {
  return mp3_encode(frames, rate, channels, 440.0, Mp3Encoding{}, true);
}

Bytes mp3_tone(std::uint32_t frames, int rate, int channels, const Mp3Encoding& encoding) {
  return mp3_encode(frames, rate, channels, 440.0, encoding);
}

Bytes mp3_id3v2_cover(std::size_t picture_bytes) {
  const std::string mime = "image/jpeg";
  // Counts the encoding byte, the type with its terminator, the picture kind, the empty
  // description's terminator and the picture. For 1000 picture bytes that is 1014, and the tag
  // size, which adds the 10-byte frame header but not the tag's own header, is 1024.
  const std::size_t frame_size = 1 + mime.size() + 1 + 1 + 1 + picture_bytes;
  const std::size_t tag_size = 10 + frame_size;
  Bytes tag = {'I', 'D', '3', 3, 0, 0};
  // The tag size is stored with seven bits per byte, so 1024 becomes 00 00 08 00. The frame size
  // below uses plain eight-bit bytes, as version 2.3 has it, so 1014 becomes 00 00 03 F6.
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<std::uint8_t>((tag_size >> shift) & 0x7F));
  tag.insert(tag.end(), {'A', 'P', 'I', 'C'});
  for (int shift : {24, 16, 8, 0}) tag.push_back(static_cast<std::uint8_t>(frame_size >> shift));
  tag.insert(tag.end(), {0, 0, 0});  // flags, text encoding
  tag.insert(tag.end(), mime.begin(), mime.end());
  tag.insert(tag.end(), {0, 3, 0});  // end of the type, front cover, empty description
  for (std::size_t i = 0; i < picture_bytes; ++i)
    tag.push_back(i == 0 ? 0xFF : i == 1 ? 0xFB : static_cast<std::uint8_t>(i * 7 + 1));
  return tag;
}

Bytes mp3_tone_ms(std::uint32_t milliseconds, int rate, int channels, double frequency) {
  // The product needs 64 bits: 100000 ms at 44100 Hz is 4410000000 before the division, more than
  // 32 bits hold.
  auto frames = static_cast<std::uint32_t>(static_cast<std::uint64_t>(milliseconds) *
                                           static_cast<std::uint64_t>(rate) / 1000u);
  return mp3_tone(frames, rate, channels, frequency);
}

Mp3Decoded mp3_decode(const Bytes& mp3) {
  Mp3Decoded result;
  mpg123_init();
  mpg123_handle* handle = mpg123_new(nullptr, nullptr);
  if (!handle) return result;
  mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  // All output formats are cleared and only signed 16-bit is allowed again, at each rate the
  // library lists. The frame count at the end relies on this, as it takes two bytes per sample.
  mpg123_format_none(handle);
  const long* rates = nullptr;
  std::size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (std::size_t i = 0; i < rate_count; ++i)
    mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open_feed(handle) != MPG123_OK) {
    mpg123_delete(handle);
    return result;
  }
  std::vector<unsigned char> pcm(1 << 16);
  std::uint64_t bytes = 0;
  bool fed = false;
  for (;;) {
    std::size_t done = 0;
    int err;
    // The block is handed over once; later calls pass no input and only drain what the decoder
    // still holds. Passing it again would append a second copy of the tune to the feed.
    if (!fed) {
      err = mpg123_decode(handle, mp3.data(), mp3.size(), pcm.data(), pcm.size(), &done);
      fed = true;
    } else {
      err = mpg123_decode(handle, nullptr, 0, pcm.data(), pcm.size(), &done);
    }
    bytes += done;
    if (err == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(handle, &rate, &channels, &encoding);
      if (result.channels == 0) {
        result.rate = static_cast<int>(rate);
        result.channels = channels;
      }
      continue;
    }
    if (err == MPG123_OK) continue;
    break;  // MPG123_NEED_MORE at the end of the block, MPG123_DONE, or an error
  }
  mpg123_delete(handle);
  if (result.channels > 0 && bytes > 0) {
    result.ok = true;
    // For example, 88200 bytes of stereo are 22050 frames.
    result.frames = bytes / (2u * static_cast<unsigned>(result.channels));
  }
  return result;
}
