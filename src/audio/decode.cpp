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

}  // namespace

mpg123_handle* decode_open(DecodeSource& source, long rate, int channels) {
  int err = MPG123_OK;
  mpg123_handle* decoder = mpg123_new(nullptr, &err);
  if (!decoder) return nullptr;
  mpg123_param(decoder, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_format_none(decoder);
  if (rate == 0) {
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i)
      mpg123_format(decoder, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  } else {
    mpg123_format(decoder, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO,
                  MPG123_ENC_SIGNED_16);
  }
  source.pos = 0;
  if (mpg123_replace_reader_handle(decoder, decode_read, decode_seek, nullptr) != MPG123_OK ||
      mpg123_open_handle(decoder, &source) != MPG123_OK) {
    mpg123_delete(decoder);
    return nullptr;
  }
  return decoder;
}

bool decode_scan(DecodeSource& source, DecodeScan& scan) {
  scan = DecodeScan{};
  mpg123_handle* decoder = decode_open(source, 0, 0);
  if (!decoder) return false;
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
      mpg123_format_none(decoder);
      mpg123_format(decoder, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO,
                    MPG123_ENC_SIGNED_16);
      continue;
    }
    if (err != MPG123_OK && err != MPG123_NEW_FORMAT) break;  // the end, or what cannot decode
  }
  mpg123_delete(decoder);
  if (scan.channels < 1 || scan.channels > 2 || scan.rate <= 0) return false;
  const std::uint64_t frame_bytes = 2u * static_cast<unsigned>(scan.channels);
  scan.frames = bytes / frame_bytes;
  const std::uint64_t length = scan.frames * frame_bytes;
  if (length >= 0xFFFFFFFFu) return false;  // 0xFFFFFFFF is the library's error value
  scan.length = static_cast<std::uint32_t>(length);
  return scan.frames > 0;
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
