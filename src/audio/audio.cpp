// Our own small audio library: the eight entry points the music module binds by name.
// It decodes MP3 with libmpg123 straight from the caller's memory block and plays it
// through an SDL2 audio device, or, when the host program offers a clock of its own
// (the headless backend does), opens no device and derives the position from that clock.
//
// Lengths and positions count bytes of decoded 16-bit PCM at the tune's own rate and
// channel count. Everything but the device callback runs on the caller's thread; the
// callback runs on SDL's audio thread, and the two meet under the device lock.

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef _WIN32
#define AUDIO_API __declspec(dllexport)
#else
#define AUDIO_API __attribute__((visibility("default")))
#endif
#include "audio/entry_points.h"
#include "decode.h"

namespace {

using HostClock = int (*)(std::uint32_t* now);

constexpr std::uint32_t kError = 0xFFFFFFFFu;
constexpr int kDeviceChannels = 2;
constexpr int kDeviceFrameBytes = 2 * kDeviceChannels;
constexpr Uint16 kDeviceFrames = 1024;  // small, so the position stays close to what is heard

struct Stream {
  std::uint32_t handle = 0;
  DecodeSource reader{};
  int rate = 0;
  int channels = 0;
  std::uint64_t frames = 0;  // sample frames the whole stream decodes to
  std::uint32_t length = 0;  // frames * bytes per frame

  bool playing = false;
  bool ended = false;                // latched: once played out, never again active
  std::uint32_t last_position = 0;   // the position never runs backwards

  // Host clock: the clock's value at play and at the last read.
  std::uint32_t clock_at_play = 0;
  std::uint32_t clock_now = 0;

  // Device: the playback decoder feeds a converter to the device's format.
  mpg123_handle* decoder = nullptr;
  SDL_AudioStream* converter = nullptr;
  bool decoder_done = false;
  bool flushed = false;
  bool drained = false;                 // every converted frame went to the device
  std::uint64_t frames_fed = 0;         // source frames handed to the converter
  std::uint64_t device_before = 0;      // device frames of this stream before the latest buffer
  std::uint64_t device_total = 0;       // device frames of this stream so far
  std::uint64_t buffer_counter = 0;     // performance counter when the latest buffer was taken
};

bool g_initialized = false;
HostClock g_host_clock = nullptr;
SDL_AudioDeviceID g_device = 0;
int g_device_rate = 0;
// Plain storage only: the unload hook below may run after C++ globals are destroyed.
constexpr int kMaxStreams = 64;
Uint8* g_mix = nullptr;  // one device buffer, for the callback
std::size_t g_mix_size = 0;
Stream* g_streams[kMaxStreams];
int g_stream_count = 0;
std::uint32_t g_next_handle = 1;

std::uint32_t frame_bytes(const Stream& stream) {
  return 2u * static_cast<std::uint32_t>(stream.channels);
}

// Scans the whole block once: the exact length is what decodes.
bool stream_scan(Stream& stream) {
  DecodeScan scan;
  if (!decode_scan(stream.reader, scan)) return false;
  stream.rate = scan.rate;
  stream.channels = scan.channels;
  stream.frames = scan.frames;
  stream.length = scan.length;
  return true;
}

void stream_delete(Stream* stream) {
  if (stream->decoder) mpg123_delete(stream->decoder);
  if (stream->converter) SDL_FreeAudioStream(stream->converter);
  delete stream;
}

Stream* stream_find(std::uint32_t handle) {
  for (int i = 0; i < g_stream_count; ++i)
    if (g_streams[i]->handle == handle) return g_streams[i];
  return nullptr;
}

// Keeps the converter ahead of the device by one buffer; flushes it once the decoder is done.
void device_fill(Stream& stream, int wanted) {
  static unsigned char pcm[1 << 14];
  while (SDL_AudioStreamAvailable(stream.converter) < wanted && !stream.flushed) {
    if (stream.decoder_done) {
      SDL_AudioStreamFlush(stream.converter);
      stream.flushed = true;
      break;
    }
    std::size_t done = 0;
    int err = mpg123_read(stream.decoder, pcm, sizeof pcm, &done);
    // Never more than the scan counted, so the end lands on the length.
    std::uint64_t room = (stream.frames - stream.frames_fed) * frame_bytes(stream);
    done = static_cast<std::size_t>(std::min<std::uint64_t>(done, room));
    if (done > 0) {
      SDL_AudioStreamPut(stream.converter, pcm, static_cast<int>(done));
      stream.frames_fed += done / frame_bytes(stream);
    }
    if ((err != MPG123_OK && err != MPG123_NEW_FORMAT) || stream.frames_fed >= stream.frames)
      stream.decoder_done = true;
  }
}

void SDLCALL device_callback(void*, Uint8* out, int len) {
  std::memset(out, 0, static_cast<std::size_t>(len));
  if (g_mix_size < static_cast<std::size_t>(len)) return;  // never: the buffer is the device's
  Uint64 now = SDL_GetPerformanceCounter();
  for (int i = 0; i < g_stream_count; ++i) {
    Stream* stream = g_streams[i];
    if (!stream->playing || stream->drained) continue;
    device_fill(*stream, len);
    int got = SDL_AudioStreamGet(stream->converter, g_mix, len);
    if (got < 0) got = 0;
    if (got > 0) SDL_MixAudioFormat(out, g_mix, AUDIO_S16SYS, static_cast<Uint32>(got),
                                    SDL_MIX_MAXVOLUME);
    stream->device_before = stream->device_total;
    stream->device_total += static_cast<std::uint64_t>(got / kDeviceFrameBytes);
    stream->buffer_counter = now;
    if (stream->flushed && SDL_AudioStreamAvailable(stream->converter) == 0)
      stream->drained = true;
  }
}

// The position in source frames, from the host's clock.
std::uint64_t clock_frames(Stream& stream) {
  std::uint32_t now = 0;
  if (g_host_clock(&now)) stream.clock_now = now;
  std::uint32_t elapsed = stream.clock_now - stream.clock_at_play;  // wraps like the tick
  return static_cast<std::uint64_t>(elapsed) * static_cast<std::uint64_t>(stream.rate) / 1000u;
}

// The position in source frames of what the device has played: the frames it took
// minus what its latest buffer still holds, that buffer draining in real time.
std::uint64_t device_frames(Stream& stream) {
  SDL_LockAudioDevice(g_device);
  std::uint64_t in_buffer = stream.device_total - stream.device_before;
  // A buffer lasts well under a second; capping there keeps the product in range.
  std::uint64_t second = SDL_GetPerformanceFrequency();
  std::uint64_t since = std::min(SDL_GetPerformanceCounter() - stream.buffer_counter, second);
  std::uint64_t elapsed = since * static_cast<std::uint64_t>(g_device_rate) / second;
  std::uint64_t heard = stream.device_before + std::min(elapsed, in_buffer);
  std::uint64_t frames;
  if (stream.drained && heard >= stream.device_total) {
    frames = stream.frames;
  } else if (stream.drained) {
    frames = heard * stream.frames / stream.device_total;  // device_total > heard >= 0
  } else {
    frames = heard * static_cast<std::uint64_t>(stream.rate) /
             static_cast<std::uint64_t>(g_device_rate);
    // The end is reached only once the device has played the last buffer.
    frames = std::min({frames, stream.frames_fed, stream.frames - 1});
  }
  SDL_UnlockAudioDevice(g_device);
  return frames;
}

std::uint32_t stream_position(Stream& stream) {
  if (!stream.playing) return 0;
  if (stream.ended) return stream.length;
  std::uint64_t frames = g_host_clock ? clock_frames(stream) : device_frames(stream);
  std::uint64_t bytes = std::min<std::uint64_t>(frames * frame_bytes(stream), stream.length);
  auto position = std::max(static_cast<std::uint32_t>(bytes), stream.last_position);
  stream.last_position = position;
  if (position >= stream.length) stream.ended = true;
  return position;
}

void audio_release() {
  if (g_device) SDL_CloseAudioDevice(g_device);  // stops the callback before the streams go
  for (int i = 0; i < g_stream_count; ++i) stream_delete(g_streams[i]);
  g_stream_count = 0;
  delete[] g_mix;
  g_mix = nullptr;
  g_mix_size = 0;
  if (g_initialized && !g_host_clock) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  g_device = 0;
  g_device_rate = 0;
  g_host_clock = nullptr;
  g_initialized = false;
}

// A host that unloads the library without BASS_Free must not leave the device thread
// running code that is about to disappear.
__attribute__((destructor)) void audio_unload() {
  if (g_initialized) audio_release();
}

}  // namespace

std::int32_t AUDIO_CALL BASS_Init(std::int32_t device, std::uint32_t freq, std::uint32_t flags,
                                  void* window) {
  (void)device;  // there is one output: the default
  (void)flags;
  (void)window;
  if (g_initialized) return 0;
  mpg123_init();
  g_device_rate = freq > 0 && freq <= 384000 ? static_cast<int>(freq) : 44100;
  g_host_clock = reinterpret_cast<HostClock>(dlsym(RTLD_DEFAULT, "show_host_clock"));
  if (g_host_clock) {
    g_initialized = true;
    return 1;
  }
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 0;
  SDL_AudioSpec want{};
  SDL_AudioSpec have{};
  want.freq = g_device_rate;
  want.format = AUDIO_S16SYS;
  want.channels = kDeviceChannels;
  want.samples = kDeviceFrames;
  want.callback = device_callback;
  // No changes allowed: SDL converts to whatever the hardware takes.
  g_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (g_device == 0) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return 0;
  }
  g_mix_size = std::max<std::size_t>(have.size, kDeviceFrames * kDeviceFrameBytes);
  g_mix = new Uint8[g_mix_size];
  g_initialized = true;
  return 1;
}

std::int32_t AUDIO_CALL BASS_Start() {
  if (!g_initialized) return 0;
  if (g_device) SDL_PauseAudioDevice(g_device, 0);
  return 1;
}

std::int32_t AUDIO_CALL BASS_Free() {
  if (!g_initialized) return 0;
  audio_release();
  return 1;
}

std::uint32_t AUDIO_CALL BASS_StreamCreateFile(std::int32_t mem, const void* file,
                                               std::uint32_t offset, std::uint32_t length,
                                               std::uint32_t flags) {
  (void)flags;
  if (!g_initialized || !mem || !file || length == 0 || g_stream_count == kMaxStreams) return 0;
  auto* stream = new Stream;
  stream->reader = {static_cast<const std::uint8_t*>(file) + offset, length, 0};
  if (!stream_scan(*stream)) {
    stream_delete(stream);
    return 0;
  }
  if (!g_host_clock) {
    stream->decoder = decode_open(stream->reader, stream->rate, stream->channels);
    stream->converter = SDL_NewAudioStream(AUDIO_S16SYS, static_cast<Uint8>(stream->channels),
                                           stream->rate, AUDIO_S16SYS, kDeviceChannels,
                                           g_device_rate);
    if (!stream->decoder || !stream->converter) {
      stream_delete(stream);
      return 0;
    }
  }
  stream->handle = g_next_handle++;
  if (g_next_handle == 0) g_next_handle = 1;
  if (g_device) SDL_LockAudioDevice(g_device);
  g_streams[g_stream_count++] = stream;
  if (g_device) SDL_UnlockAudioDevice(g_device);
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

// Plays the stream once from its start; a stream that already plays goes on.
std::int32_t AUDIO_CALL BASS_StreamPlay(std::uint32_t handle, std::int32_t flush,
                                        std::uint32_t flags) {
  (void)flush;
  (void)flags;
  Stream* stream = stream_find(handle);
  if (!stream) return 0;
  if (stream->playing) return 1;
  if (g_host_clock) {
    std::uint32_t now = 0;
    if (g_host_clock(&now)) stream->clock_at_play = stream->clock_now = now;
    stream->playing = true;
    return 1;
  }
  SDL_LockAudioDevice(g_device);
  stream->playing = true;
  SDL_UnlockAudioDevice(g_device);
  return 1;
}

std::uint32_t AUDIO_CALL BASS_ChannelIsActive(std::uint32_t handle) {
  Stream* stream = stream_find(handle);
  if (!stream || !stream->playing) return 0;
  stream_position(*stream);
  return stream->ended ? 0 : 1;
}
