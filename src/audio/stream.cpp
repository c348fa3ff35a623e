// Our own small audio library: the eight entry points the music module binds by
// name, over one stream core for every system. A stream is the caller's MP3 block,
// read in place; its length is what the block decodes to, in bytes of 16-bit PCM
// at the tune's own rate and channel count, and its position is what the device
// (device.h) says has been heard, in the same unit.

#include <algorithm>
#include <cstdint>

#ifndef _WIN32
#define AUDIO_API __attribute__((visibility("default")))
#endif  // on Windows, exports.def names them
#include "audio/entry_points.h"
#include "device.h"

namespace {

constexpr std::uint32_t kError = 0xFFFFFFFFu;
constexpr int kMaxStreams = 64;

struct Stream {
  std::uint32_t handle = 0;
  AudioTune tune{};
  std::uint32_t length = 0;            // tune.frames in bytes
  const AudioDevice* device = nullptr; // the output's device, or the clock after a failed play
  AudioVoice voice = nullptr;
  bool playing = false;
  bool ended = false;                  // latched: once played out, never again active
  std::uint32_t last_position = 0;     // the position never runs backwards
};

// Plain storage only: a system's unload hook may run after C++ globals are destroyed.
bool g_initialized = false;
const AudioDevice* g_device = nullptr;
Stream* g_streams[kMaxStreams];
int g_stream_count = 0;
std::uint32_t g_next_handle = 1;

std::uint32_t frame_bytes(const Stream& stream) {
  return 2u * static_cast<std::uint32_t>(stream.tune.channels);
}

Stream* stream_find(std::uint32_t handle) {
  for (int i = 0; i < g_stream_count; ++i)
    if (g_streams[i]->handle == handle) return g_streams[i];
  return nullptr;
}

void stream_delete(Stream* stream, bool wait) {
  if (stream->voice) stream->device->voice_close(stream->voice, wait);
  delete stream;
}

std::uint32_t stream_position(Stream& stream) {
  if (!stream.playing) return 0;
  if (stream.ended) return stream.length;
  std::uint64_t frames = std::min(stream.device->voice_heard(stream.voice), stream.tune.frames);
  auto bytes = static_cast<std::uint32_t>(frames * frame_bytes(stream));  // <= length
  std::uint32_t position = std::max(bytes, stream.last_position);
  stream.last_position = position;
  if (position >= stream.length) stream.ended = true;
  return position;
}

}  // namespace

void audio_release(bool wait) {
  if (!g_initialized) return;
  for (int i = 0; i < g_stream_count; ++i) stream_delete(g_streams[i], wait);
  g_stream_count = 0;
  g_device->close(wait);
  g_device = nullptr;
  g_initialized = false;
}

std::int32_t AUDIO_CALL BASS_Init(std::int32_t device, std::uint32_t freq, std::uint32_t flags,
                                  void* window) {
  (void)device;  // there is one output: the default
  (void)flags;
  (void)window;
  if (g_initialized) return 0;
  const int rate = freq > 0 && freq <= 384000 ? static_cast<int>(freq) : 44100;
  const AudioDevice& chosen = audio_device_choose();
  if (!chosen.open(rate)) return 0;
  mpg123_init();
  g_device = &chosen;
  g_initialized = true;
  return 1;
}

std::int32_t AUDIO_CALL BASS_Start() {
  if (!g_initialized) return 0;
  return g_device->start() ? 1 : 0;
}

std::int32_t AUDIO_CALL BASS_Free() {
  if (!g_initialized) return 0;
  audio_release(true);
  return 1;
}

std::uint32_t AUDIO_CALL BASS_StreamCreateFile(std::int32_t mem, const void* file,
                                               std::uint32_t offset, std::uint32_t length,
                                               std::uint32_t flags) {
  (void)flags;
  if (!g_initialized || !mem || !file || length == 0 || g_stream_count == kMaxStreams) return 0;
  const auto* data = static_cast<const std::uint8_t*>(file) + offset;
  DecodeScan scan;
  if (!decode_scan(data, length, scan)) return 0;
  auto* stream = new Stream;
  stream->tune = {data, length, scan.rate, scan.channels, scan.frames};
  stream->length = scan.length;
  stream->device = g_device;
  stream->voice = g_device->voice_open(stream->tune);
  if (!stream->voice) {
    delete stream;
    return 0;
  }
  stream->handle = g_next_handle++;
  if (g_next_handle == 0) g_next_handle = 1;
  g_streams[g_stream_count++] = stream;
  return stream->handle;
}

std::uint32_t AUDIO_CALL BASS_StreamGetLength(std::uint32_t handle) {
  Stream* stream = stream_find(handle);
  return stream ? stream->length : kError;
}

std::uint32_t AUDIO_CALL BASS_ChannelGetPosition(std::uint32_t handle) {
  Stream* stream = stream_find(handle);
  return stream ? stream_position(*stream) : kError;
}

// Plays the stream once from its start; a stream that already plays goes on. A
// voice that cannot play gives way to the clock, so the position still runs to
// the end, silently.
std::int32_t AUDIO_CALL BASS_StreamPlay(std::uint32_t handle, std::int32_t flush,
                                        std::uint32_t flags) {
  (void)flush;
  (void)flags;
  Stream* stream = stream_find(handle);
  if (!stream) return 0;
  if (stream->playing) return 1;
  if (!stream->device->voice_play(stream->voice)) {
    stream->device->voice_close(stream->voice, true);
    stream->device = &kAudioClockDevice;
    stream->voice = kAudioClockDevice.voice_open(stream->tune);
    kAudioClockDevice.voice_play(stream->voice);
  }
  stream->playing = true;
  return 1;
}

std::uint32_t AUDIO_CALL BASS_ChannelIsActive(std::uint32_t handle) {
  Stream* stream = stream_find(handle);
  if (!stream || !stream->playing) return 0;
  stream_position(*stream);
  return stream->ended ? 0 : 1;
}
