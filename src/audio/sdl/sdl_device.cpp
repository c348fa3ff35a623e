// The SDL device: one SDL2 audio device, stereo 16-bit at the host's rate, whose
// callback mixes every playing voice. Each voice decodes its tune with its own
// decoder and converts it to the device's format with an SDL_AudioStream.
//
// The callback runs on SDL's audio thread; it sees only the list of playing voices
// and their buffers, and meets the caller's thread under the device lock.
#include <SDL.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "device.h"
#include "sdl/sdl_device.h"

namespace {

constexpr int kDeviceChannels = 2;
constexpr int kDeviceFrameBytes = 2 * kDeviceChannels;
constexpr Uint16 kDeviceFrames = 1024;  // small, so the position stays close to what is heard
constexpr int kMaxVoices = 64;

struct SdlVoice {
  DecodeReader reader;
  std::uint64_t frames = 0;             // sample frames of the whole tune
  SDL_AudioStream* converter = nullptr;
  bool flushed = false;
  bool drained = false;                 // every converted frame went to the device
  std::uint64_t frames_fed = 0;         // source frames handed to the converter
  std::uint64_t device_before = 0;      // device frames of this voice before the latest buffer
  std::uint64_t device_total = 0;       // device frames of this voice so far
  std::uint64_t buffer_counter = 0;     // performance counter when the latest buffer was taken
  int rate = 0;
};

// Plain storage only: the unload hook may run after C++ globals are destroyed.
SDL_AudioDeviceID g_device = 0;
int g_device_rate = 0;
Uint8* g_mix = nullptr;  // one device buffer, for the callback
std::size_t g_mix_size = 0;
SdlVoice* g_playing[kMaxVoices];  // the callback's: guarded by the device lock
int g_playing_count = 0;

// Keeps the converter ahead of the device by one buffer; flushes it once the decoder is done.
void voice_fill(SdlVoice& voice, int wanted) {
  static unsigned char pcm[1 << 14];
  while (SDL_AudioStreamAvailable(voice.converter) < wanted && !voice.flushed) {
    std::size_t done = decode_reader_read(voice.reader, pcm, sizeof pcm);
    if (done > 0) {
      SDL_AudioStreamPut(voice.converter, pcm, static_cast<int>(done));
      voice.frames_fed += done / voice.reader.frame_bytes;
    }
    if (voice.reader.done) {
      SDL_AudioStreamFlush(voice.converter);
      voice.flushed = true;
    }
  }
}

void SDLCALL sdl_callback(void*, Uint8* out, int len) {
  std::memset(out, 0, static_cast<std::size_t>(len));
  if (g_mix_size < static_cast<std::size_t>(len)) return;  // never: the buffer is the device's
  Uint64 now = SDL_GetPerformanceCounter();
  for (int i = 0; i < g_playing_count; ++i) {
    SdlVoice& voice = *g_playing[i];
    if (voice.drained) continue;
    voice_fill(voice, len);
    int got = SDL_AudioStreamGet(voice.converter, g_mix, len);
    if (got < 0) got = 0;
    if (got > 0) SDL_MixAudioFormat(out, g_mix, AUDIO_S16SYS, static_cast<Uint32>(got),
                                    SDL_MIX_MAXVOLUME);
    voice.device_before = voice.device_total;
    voice.device_total += static_cast<std::uint64_t>(got / kDeviceFrameBytes);
    voice.buffer_counter = now;
    if (voice.flushed && SDL_AudioStreamAvailable(voice.converter) == 0) voice.drained = true;
  }
}

bool sdl_open(int rate) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  SDL_AudioSpec want{};
  SDL_AudioSpec have{};
  want.freq = rate;
  want.format = AUDIO_S16SYS;
  want.channels = kDeviceChannels;
  want.samples = kDeviceFrames;
  want.callback = sdl_callback;
  // No changes allowed: SDL converts to whatever the hardware takes.
  g_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (g_device == 0) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  g_device_rate = rate;
  g_mix_size = std::max<std::size_t>(have.size, kDeviceFrames * kDeviceFrameBytes);
  g_mix = new Uint8[g_mix_size];
  return true;
}

bool sdl_start() {
  SDL_PauseAudioDevice(g_device, 0);
  return true;
}

void sdl_close(bool) {
  SDL_CloseAudioDevice(g_device);  // the callback has stopped when this returns
  g_device = 0;
  g_device_rate = 0;
  g_playing_count = 0;
  delete[] g_mix;
  g_mix = nullptr;
  g_mix_size = 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void voice_delete(SdlVoice* voice) {
  decode_reader_close(voice->reader);
  if (voice->converter) SDL_FreeAudioStream(voice->converter);
  delete voice;
}

AudioVoice sdl_voice_open(const AudioTune& tune) {
  auto* voice = new SdlVoice;
  voice->frames = tune.frames;
  voice->rate = tune.rate;
  bool decodes = decode_reader_open(voice->reader, tune.data, tune.size, tune.rate, tune.channels,
                                    tune.frames);
  voice->converter = SDL_NewAudioStream(AUDIO_S16SYS, static_cast<Uint8>(tune.channels), tune.rate,
                                        AUDIO_S16SYS, kDeviceChannels, g_device_rate);
  if (!decodes || !voice->converter) {
    voice_delete(voice);
    return nullptr;
  }
  return voice;
}

bool sdl_voice_play(AudioVoice handle) {
  auto* voice = static_cast<SdlVoice*>(handle);
  SDL_LockAudioDevice(g_device);
  bool room = g_playing_count < kMaxVoices;
  if (room) g_playing[g_playing_count++] = voice;
  SDL_UnlockAudioDevice(g_device);
  return room;
}

// Source frames of what the device has played: the frames it took minus what its
// latest buffer still holds, that buffer draining in real time.
std::uint64_t sdl_voice_heard(AudioVoice handle) {
  auto& voice = *static_cast<SdlVoice*>(handle);
  SDL_LockAudioDevice(g_device);
  std::uint64_t in_buffer = voice.device_total - voice.device_before;
  // A buffer lasts well under a second; capping there keeps the product in range.
  std::uint64_t second = SDL_GetPerformanceFrequency();
  std::uint64_t since = std::min(SDL_GetPerformanceCounter() - voice.buffer_counter, second);
  std::uint64_t elapsed = since * static_cast<std::uint64_t>(g_device_rate) / second;
  std::uint64_t heard = voice.device_before + std::min(elapsed, in_buffer);
  std::uint64_t frames;
  if (voice.drained && heard >= voice.device_total) {
    frames = voice.frames;
  } else if (voice.drained) {
    frames = heard * voice.frames / voice.device_total;  // device_total > heard >= 0
  } else {
    frames = heard * static_cast<std::uint64_t>(voice.rate) /
             static_cast<std::uint64_t>(g_device_rate);
    // The end is reached only once the device has played the last buffer.
    frames = std::min({frames, voice.frames_fed, voice.frames - 1});
  }
  SDL_UnlockAudioDevice(g_device);
  return frames;
}

void sdl_voice_close(AudioVoice handle, bool) {
  auto* voice = static_cast<SdlVoice*>(handle);
  SDL_LockAudioDevice(g_device);
  auto* end = std::remove(g_playing, g_playing + g_playing_count, voice);
  g_playing_count = static_cast<int>(end - g_playing);
  SDL_UnlockAudioDevice(g_device);
  voice_delete(voice);
}

}  // namespace

const AudioDevice kSdlDevice = {
    "SDL",          sdl_open,       sdl_start,       sdl_close,
    sdl_voice_open, sdl_voice_play, sdl_voice_heard, sdl_voice_close,
};
