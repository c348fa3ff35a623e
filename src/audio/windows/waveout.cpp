// The waveOut device, the Windows library's output (device.h): every Windows has
// it. Each playing voice has its own waveOut device at the tune's own rate and
// channel count and a feeder thread that keeps its buffers full. The frames heard
// are what the device reports as played (waveOutGetPosition), so they follow what
// is heard.

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "device.h"
#include "platform/windows/module_threads.h"

namespace {

constexpr int kBuffers = 8;
constexpr DWORD kBufferFrames = 2048;  // 46 ms at 44.1 kHz; eight of them ride out a busy machine
constexpr DWORD kFeedWaitMs = 10;
// After the last buffer came back, how long a device that never reports the whole
// length is given before the voice counts as played out.
constexpr std::uint64_t kDrainGraceMs = 1000;
constexpr std::uint64_t kStepMs = 12;  // the furthest the position runs on between device reports

struct WaveVoice {
  DecodeReader reader;       // the feeder's own once playing
  int rate = 0;
  int channels = 0;
  std::uint64_t frames = 0;  // sample frames the whole tune decodes to

  HWAVEOUT device = nullptr;
  WAVEHDR headers[kBuffers]{};
  bool queued[kBuffers]{};   // the feeder's own: handed to the device, not yet back
  unsigned char* memory = nullptr;
  HANDLE wake = nullptr;     // set by the device whenever a buffer comes back
  HANDLE thread = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> frames_fed{0};  // frames handed to the device
  std::atomic<bool> drained{false};          // every frame was handed over and came back
  std::uint64_t drained_at = 0;              // clock_ms when the caller first saw it drained
  bool ended = false;                        // played out, and the device closed

  // The device's 32-bit sample count, carried on in 64 bits, and when it last moved.
  DWORD raw_last = 0;
  std::uint64_t played = 0;
  std::uint64_t moved_at_us = 0;
};

std::uint64_t clock_us() {
  static LARGE_INTEGER frequency{};
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  auto ticks = static_cast<std::uint64_t>(now.QuadPart);
  auto per_second = static_cast<std::uint64_t>(frequency.QuadPart);
  return ticks / per_second * 1000000u + ticks % per_second * 1000000u / per_second;
}

std::uint64_t clock_ms() { return clock_us() / 1000u; }

DWORD frame_bytes(const WaveVoice& voice) { return 2u * static_cast<DWORD>(voice.channels); }

WAVEFORMATEX wave_format(int rate, int channels) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = static_cast<WORD>(channels);
  format.nSamplesPerSec = static_cast<DWORD>(rate);
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<WORD>(2 * channels);
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  return format;
}

// Decodes the next piece of the tune into the buffer and queues it; false once
// nothing is left.
bool feed_buffer(WaveVoice& voice, int index) {
  WAVEHDR& header = voice.headers[index];
  const DWORD bytes_per_frame = frame_bytes(voice);
  std::uint64_t fed = voice.frames_fed.load();
  auto* out = reinterpret_cast<unsigned char*>(header.lpData);
  std::size_t filled = decode_reader_read(voice.reader, out, kBufferFrames * bytes_per_frame);
  if (filled == 0) return false;
  header.dwBufferLength = static_cast<DWORD>(filled);
  header.dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
  if (waveOutWrite(voice.device, &header, sizeof header) != MMSYSERR_NOERROR) return false;
  voice.queued[index] = true;
  voice.frames_fed.store(fed + filled / bytes_per_frame);
  return true;
}

DWORD WINAPI feeder_main(void* argument) {
  WaveVoice& voice = *static_cast<WaveVoice*>(argument);
  bool decoding = true;
  while (!voice.stop.load()) {
    bool any_queued = false;
    for (int i = 0; i < kBuffers; ++i) {
      // The device sets the flag from its own thread.
      DWORD flags = reinterpret_cast<volatile DWORD&>(voice.headers[i].dwFlags);
      if (voice.queued[i] && (flags & WHDR_DONE)) voice.queued[i] = false;
      if (!voice.queued[i] && decoding && !feed_buffer(voice, i)) decoding = false;
      any_queued = any_queued || voice.queued[i];
    }
    if (!decoding && !any_queued) {
      voice.drained.store(true);
      break;
    }
    WaitForSingleObject(voice.wake, kFeedWaitMs);
  }
  return 0;
}

void voice_stop(WaveVoice& voice, bool wait) {
  if (voice.thread) {
    voice.stop.store(true);
    if (voice.wake) SetEvent(voice.wake);
    if (!wait || WaitForSingleObject(voice.thread, 5000) != WAIT_OBJECT_0)
      TerminateThread(voice.thread, 0);
    CloseHandle(voice.thread);
    voice.thread = nullptr;
  }
  if (voice.device) {
    waveOutReset(voice.device);  // every queued buffer comes back
    for (WAVEHDR& header : voice.headers)
      if (header.dwFlags & WHDR_PREPARED)
        waveOutUnprepareHeader(voice.device, &header, sizeof header);
    waveOutClose(voice.device);
    voice.device = nullptr;
  }
  if (voice.wake) {
    CloseHandle(voice.wake);
    voice.wake = nullptr;
  }
}

bool wave_open(int rate) {
  if (waveOutGetNumDevs() == 0) return false;
  // A device that opens is there. The first open in a process also brings up the
  // system's sound connection, which would otherwise skew the first stream's clock.
  WAVEFORMATEX format = wave_format(rate, 2);
  HWAVEOUT probe = nullptr;
  if (waveOutOpen(&probe, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
    return false;
  static short silence[4410 * 2];
  WAVEHDR header{};
  header.lpData = reinterpret_cast<LPSTR>(silence);
  header.dwBufferLength = sizeof silence;
  if (waveOutPrepareHeader(probe, &header, sizeof header) == MMSYSERR_NOERROR) {
    if (waveOutWrite(probe, &header, sizeof header) == MMSYSERR_NOERROR)
      for (int i = 0; i < 100 && !(reinterpret_cast<volatile DWORD&>(header.dwFlags) & WHDR_DONE); ++i)
        Sleep(10);
    waveOutReset(probe);
    waveOutUnprepareHeader(probe, &header, sizeof header);
  }
  waveOutClose(probe);
  return true;
}

bool wave_start() { return true; }

// Each voice had its own device, closed with it. Under Wine, winmm's own thread is
// ending by now (platform/windows/module_threads.h): it is waited for, a second at most.
void wave_close(bool wait) {
  if (wait && module_threads_on_wine()) module_threads_wait(GetModuleHandleA("winmm.dll"), 1000);
}

AudioVoice wave_voice_open(const AudioTune& tune) {
  auto* voice = new WaveVoice;
  voice->rate = tune.rate;
  voice->channels = tune.channels;
  voice->frames = tune.frames;
  if (!decode_reader_open(voice->reader, tune.data, tune.size, tune.rate, tune.channels,
                          tune.frames)) {
    delete voice;
    return nullptr;
  }
  return voice;
}

void wave_voice_close(AudioVoice handle, bool wait) {
  auto* voice = static_cast<WaveVoice*>(handle);
  voice_stop(*voice, wait);
  decode_reader_close(voice->reader);
  delete[] voice->memory;
  delete voice;
}

bool wave_voice_play(AudioVoice handle) {
  WaveVoice& voice = *static_cast<WaveVoice*>(handle);
  voice.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!voice.wake) return false;
  WAVEFORMATEX format = wave_format(voice.rate, voice.channels);
  if (waveOutOpen(&voice.device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(voice.wake),
                  0, CALLBACK_EVENT) != MMSYSERR_NOERROR) {
    voice.device = nullptr;
    return false;
  }
  const std::size_t buffer_bytes = std::size_t{kBufferFrames} * frame_bytes(voice);
  voice.memory = new unsigned char[buffer_bytes * kBuffers];
  for (int i = 0; i < kBuffers; ++i) {
    WAVEHDR& header = voice.headers[i];
    header = WAVEHDR{};
    header.lpData = reinterpret_cast<LPSTR>(voice.memory + buffer_bytes * static_cast<std::size_t>(i));
    header.dwBufferLength = static_cast<DWORD>(buffer_bytes);
    if (waveOutPrepareHeader(voice.device, &header, sizeof header) != MMSYSERR_NOERROR)
      return false;
  }
  // Paused while the first buffers go in, so they start together.
  waveOutPause(voice.device);
  for (int i = 0; i < kBuffers; ++i)
    if (!feed_buffer(voice, i)) break;
  voice.thread = CreateThread(nullptr, 0, feeder_main, &voice, 0, nullptr);
  if (!voice.thread) return false;
  waveOutRestart(voice.device);
  return true;
}

// The frames the device has played. Devices report it in steps (about 10 ms under
// Wine); between two steps it runs on with the clock from the moment the last step
// was seen, at most one step's worth, so a stalled device stops it soon.
std::uint64_t wave_voice_heard(AudioVoice handle) {
  WaveVoice& voice = *static_cast<WaveVoice*>(handle);
  if (voice.ended) return voice.frames;
  MMTIME time{};
  time.wType = TIME_SAMPLES;
  const std::uint64_t now = clock_us();
  if (waveOutGetPosition(voice.device, &time, sizeof time) == MMSYSERR_NOERROR &&
      (time.wType == TIME_SAMPLES || time.wType == TIME_BYTES)) {
    DWORD raw = time.wType == TIME_SAMPLES ? time.u.sample : time.u.cb / frame_bytes(voice);
    if (raw != voice.raw_last || voice.moved_at_us == 0) {
      voice.played += static_cast<DWORD>(raw - voice.raw_last);
      voice.raw_last = raw;
      voice.moved_at_us = now;
    }
  }
  std::uint64_t played = voice.played;
  if (played > 0) {
    const std::uint64_t rate = static_cast<std::uint64_t>(voice.rate);
    std::uint64_t ahead = (now - voice.moved_at_us) * rate / 1000000u;
    played += std::min(ahead, rate * kStepMs / 1000u);
  }
  if (voice.drained.load()) {
    if (voice.drained_at == 0) voice.drained_at = clock_ms() | 1;
    if (voice.played >= voice.frames || clock_ms() - voice.drained_at > kDrainGraceMs) {
      // Played out: the device goes now rather than at the stream's close, since an
      // open one keeps the system's sound threads waking (under Wine about 0.05 of a
      // core) through the still screens that follow the tune. The feeder has ended.
      voice_stop(voice, true);
      voice.ended = true;
      return voice.frames;
    }
  }
  // The end is reached only once the device has played the last buffer.
  return std::min({played, voice.frames_fed.load(), voice.frames - 1});
}

const AudioDevice kWaveOutDevice = {
    "waveOut",       wave_open,       wave_start,       wave_close,
    wave_voice_open, wave_voice_play, wave_voice_heard, wave_voice_close,
};

}  // namespace

const AudioDevice& audio_device_choose() { return kWaveOutDevice; }

// A host that unloads the library without BASS_Free must not leave a feeder thread
// running code that is about to disappear; the loader lock forbids waiting for it.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) audio_release(false);
  return TRUE;
}
