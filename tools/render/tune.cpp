#include "tune.h"

#include <mpg123.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>

namespace {

struct MemoryReader {
  const unsigned char* bytes;
  std::size_t size;
  std::size_t offset;
};

ssize_t tune_read(void* handle, void* buffer, size_t count) {
  auto* reader = static_cast<MemoryReader*>(handle);
  std::size_t left = reader->size - reader->offset;
  if (count > left) count = left;
  std::memcpy(buffer, reader->bytes + reader->offset, count);
  reader->offset += count;
  return static_cast<ssize_t>(count);
}

off_t tune_seek(void* handle, off_t offset, int whence) {
  auto* reader = static_cast<MemoryReader*>(handle);
  off_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<off_t>(reader->offset);
  if (whence == SEEK_END) base = static_cast<off_t>(reader->size);
  off_t target = base + offset;
  if (target < 0 || target > static_cast<off_t>(reader->size)) return -1;
  reader->offset = static_cast<std::size_t>(target);
  return target;
}

// A handle reading from memory with 16-bit output at the stream's own format, or null.
mpg123_handle* tune_open(MemoryReader& reader, long& rate, int& channels) {
  if (!reader.bytes || reader.size == 0) return nullptr;
  mpg123_init();
  int error = MPG123_OK;
  mpg123_handle* handle = mpg123_new(nullptr, &error);
  if (!handle) return nullptr;
  mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_format_none(handle);
  const long* rates = nullptr;
  std::size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (std::size_t i = 0; i < rate_count; ++i) {
    mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  int encoding = 0;
  if (mpg123_replace_reader_handle(handle, tune_read, tune_seek, nullptr) != MPG123_OK ||
      mpg123_open_handle(handle, &reader) != MPG123_OK) {
    mpg123_delete(handle);
    return nullptr;
  }
  if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 ||
      channels <= 0) {
    mpg123_close(handle);
    mpg123_delete(handle);
    return nullptr;
  }
  mpg123_format_none(handle);
  mpg123_format(handle, rate, channels, MPG123_ENC_SIGNED_16);
  mpg123_scan(handle);
  return handle;
}

void tune_release(mpg123_handle* handle) {
  mpg123_close(handle);
  mpg123_delete(handle);
}

}  // namespace

bool tune_decode(const void* bytes, std::size_t size, TunePcm& out) {
  out = TunePcm{};
  MemoryReader reader{static_cast<const unsigned char*>(bytes), size, 0};
  long rate = 0;
  int channels = 0;
  mpg123_handle* handle = tune_open(reader, rate, channels);
  if (!handle) return false;
  off_t length = mpg123_length(handle);
  if (length > 0) out.samples.reserve(static_cast<std::size_t>(length) * static_cast<std::size_t>(channels));
  unsigned char chunk[16384];
  for (;;) {
    std::size_t done = 0;
    int result = mpg123_read(handle, chunk, sizeof chunk, &done);
    std::size_t old = out.samples.size();
    out.samples.resize(old + done / 2);
    std::memcpy(out.samples.data() + old, chunk, (done / 2) * 2);
    if (result == MPG123_NEW_FORMAT) continue;
    if (result != MPG123_OK) break;
  }
  tune_release(handle);
  out.rate = rate;
  out.channels = channels;
  out.samples.resize(out.frames() * static_cast<std::size_t>(channels));
  if (out.frames() == 0) {
    out = TunePcm{};
    return false;
  }
  return true;
}

std::uint64_t tune_length_ms(const void* bytes, std::size_t size) {
  MemoryReader reader{static_cast<const unsigned char*>(bytes), size, 0};
  long rate = 0;
  int channels = 0;
  mpg123_handle* handle = tune_open(reader, rate, channels);
  if (!handle) return 0;
  off_t length = mpg123_length(handle);
  tune_release(handle);
  if (length <= 0) return 0;
  return static_cast<std::uint64_t>(length) * 1000 / static_cast<std::uint64_t>(rate);
}
