#include "decode.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

mpg123_ssize_t decode_read(void* handle, void* buffer, std::size_t count) {
  auto* source = static_cast<DecodeSource*>(handle);
  std::size_t n = std::min(count, source->size - source->pos);
  std::memcpy(buffer, source->data + source->pos, n);
  source->pos += n;
  return static_cast<mpg123_ssize_t>(n);
}

off_t decode_seek(void* handle, off_t offset, int whence) {
  auto* source = static_cast<DecodeSource*>(handle);
  off_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<off_t>(source->pos);
  else if (whence == SEEK_END) base = static_cast<off_t>(source->size);
  else if (whence != SEEK_SET) return -1;
  off_t target = base + offset;
  if (target < 0 || target > static_cast<off_t>(source->size)) return -1;
  source->pos = static_cast<std::size_t>(target);
  return target;
}

void decode_only_format(mpg123_handle* decoder, long rate, int channels) {
  mpg123_format_none(decoder);
  mpg123_format(decoder, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_SIGNED_16);
}

// A decoder reading the block from its start, giving signed 16-bit samples at the
// given rate and channel count, or at any rate and either count when rate is 0.
mpg123_handle* decode_open(DecodeSource& source, long rate, int channels) {
  mpg123_init();
  int err = MPG123_OK;
  mpg123_handle* decoder = mpg123_new(nullptr, &err);
  if (!decoder) return nullptr;
  mpg123_param(decoder, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  if (rate == 0) {
    mpg123_format_none(decoder);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i)
      mpg123_format(decoder, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  } else {
    decode_only_format(decoder, rate, channels);
  }
  source.pos = 0;
  if (mpg123_replace_reader_handle(decoder, decode_read, decode_seek, nullptr) != MPG123_OK ||
      mpg123_open_handle(decoder, &source) != MPG123_OK) {
    mpg123_delete(decoder);
    return nullptr;
  }
  return decoder;
}

bool same_format(const mpg123_frameinfo2& a, const mpg123_frameinfo2& b) {
  return a.rate == b.rate && (a.mode == MPG123_M_MONO) == (b.mode == MPG123_M_MONO) &&
         a.layer == b.layer && a.version == b.version;
}

// Parses every frame. Sets the format and the sample frames the decoder gives, or
// returns false when there are no frames or they change format.
bool decode_count_frames(mpg123_handle* decoder, DecodeScan& scan) {
  mpg123_frameinfo2 first{};
  std::uint64_t parsed = 0;
  int err;
  while ((err = mpg123_framebyframe_next(decoder)) == MPG123_OK || err == MPG123_NEW_FORMAT) {
    mpg123_frameinfo2 info{};
    if (mpg123_info2(decoder, &info) != MPG123_OK) return false;
    if (parsed == 0) first = info;
    else if (!same_format(first, info)) return false;
    ++parsed;
  }
  if (parsed == 0) return false;
  // The frame count is the next frame's index: the walk's count misses one the
  // decoder may read ahead at a format's start.
  const off_t count = mpg123_tellframe(decoder);
  const int samples_per_frame = mpg123_spf(decoder);
  if (count <= 0 || samples_per_frame <= 0) return false;
  const std::uint64_t total = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(samples_per_frame);
  scan.rate = static_cast<int>(first.rate);
  scan.channels = first.mode == MPG123_M_MONO ? 1 : 2;

  // The gapless header: the decoder skips the encoder's delay plus its own at the
  // start, and stops before the padding, or at the last frame of a cut-off tune.
  long delay = -1, padding = -1, decoder_delay = -1;
  double unused = 0;
  mpg123_getstate(decoder, MPG123_ENC_DELAY, &delay, &unused);
  mpg123_getstate(decoder, MPG123_ENC_PADDING, &padding, &unused);
  mpg123_getstate(decoder, MPG123_DEC_DELAY, &decoder_delay, &unused);
  if (delay < 0 || padding < 0 || decoder_delay < 0) {
    scan.frames = total;
    return true;
  }
  const off_t trimmed = mpg123_length(decoder);  // the header's total less delay and padding
  if (trimmed < 0) return false;
  const std::uint64_t begin = static_cast<std::uint64_t>(delay + decoder_delay);
  const std::uint64_t end = static_cast<std::uint64_t>(trimmed) + static_cast<std::uint64_t>(delay) +
                            static_cast<std::uint64_t>(decoder_delay);
  const std::uint64_t last = std::min(end, total);
  scan.frames = last > begin ? last - begin : 0;
  return true;
}

// Decodes the whole block, in the first frame's format.
void decode_all(mpg123_handle* decoder, DecodeScan& scan) {
  static unsigned char pcm[1 << 15];
  std::uint64_t bytes = 0;
  for (;;) {
    std::size_t done = 0;
    int err = mpg123_read(decoder, pcm, sizeof pcm, &done);
    bytes += done;
    if (err == MPG123_NEW_FORMAT && scan.channels == 0) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(decoder, &rate, &channels, &encoding);
      scan.rate = static_cast<int>(rate);
      scan.channels = channels;
      // Later frames come out in this format too.
      decode_only_format(decoder, rate, channels);
      continue;
    }
    if (err != MPG123_OK && err != MPG123_NEW_FORMAT) break;  // the end, or what cannot decode
  }
  if (scan.channels > 0) scan.frames = bytes / (2u * static_cast<unsigned>(scan.channels));
}

}  // namespace

bool decode_scan(const std::uint8_t* data, std::size_t size, DecodeScan& scan) {
  scan = DecodeScan{};
  DecodeSource source{data, size, 0};
  mpg123_handle* decoder = decode_open(source, 0, 0);
  if (!decoder) {
    scan.problem = "cannot start the MP3 decoder";
    return false;
  }
  bool counted = decode_count_frames(decoder, scan);
  mpg123_delete(decoder);
  if (!counted) {
    scan = DecodeScan{};
    decoder = decode_open(source, 0, 0);
    if (!decoder) {
      scan.problem = "cannot start the MP3 decoder";
      return false;
    }
    decode_all(decoder, scan);
    mpg123_delete(decoder);
  }
  if (scan.channels < 1 || scan.channels > 2 || scan.rate <= 0 || scan.frames == 0) {
    scan = DecodeScan{};
    scan.problem = "it holds no audio the show can play";
    return false;
  }
  const std::uint64_t length = scan.frames * 2u * static_cast<unsigned>(scan.channels);
  if (length >= 0xFFFFFFFFu) {  // 0xFFFFFFFF is the library's error value
    scan = DecodeScan{};
    scan.problem = "it decodes to 4 GiB or more, past what the show can count";
    return false;
  }
  scan.length = static_cast<std::uint32_t>(length);
  return true;
}

bool decode_reader_open(DecodeReader& reader, const std::uint8_t* data, std::size_t size, int rate,
                        int channels, std::uint64_t frames) {
  reader = DecodeReader{};
  reader.source = {data, size, 0};
  reader.frame_bytes = 2u * static_cast<std::uint32_t>(channels);
  reader.frames_left = frames;
  reader.decoder = decode_open(reader.source, rate, channels);
  return reader.decoder != nullptr;
}

std::size_t decode_reader_read(DecodeReader& reader, unsigned char* out, std::size_t size) {
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(size / reader.frame_bytes, reader.frames_left) * reader.frame_bytes);
  std::size_t filled = 0;
  while (filled < want && !reader.done) {
    std::size_t done = 0;
    int err = mpg123_read(reader.decoder, out + filled, want - filled, &done);
    filled += done;
    if ((err != MPG123_OK && err != MPG123_NEW_FORMAT) || (err == MPG123_OK && done == 0))
      reader.done = true;  // the end, or what cannot decode
  }
  filled -= filled % reader.frame_bytes;
  reader.frames_left -= filled / reader.frame_bytes;
  if (reader.frames_left == 0) reader.done = true;
  return filled;
}

void decode_reader_close(DecodeReader& reader) {
  if (reader.decoder) mpg123_delete(reader.decoder);
  reader.decoder = nullptr;
}
