// The audio library on Windows: the same eight entry points, MP3 decoded with
// libmpg123 straight from the caller's memory block, played through waveOut, which
// every Windows has. Each playing stream has its own waveOut device at the tune's
// own rate and channel count and a feeder thread that keeps its buffers full.
//
// Lengths and positions count bytes of decoded 16-bit PCM. The position is what the
// device reports as played (waveOutGetPosition), so it follows what is heard.

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "audio/entry_points.h"
#include "decode.h"

namespace {

constexpr DWORD kError = 0xFFFFFFFFu;
constexpr int kBuffers = 8;
constexpr DWORD kBufferFrames = 2048;  // 46 ms at 44.1 kHz; eight of them ride out a busy machine
constexpr DWORD kFeedWaitMs = 10;
// After the last buffer came back, how long a device that never reports the whole
// length is given before the stream counts as played out.
constexpr std::uint64_t kDrainGraceMs = 1000;
constexpr int kMaxStreams = 64;
constexpr std::uint64_t kStepMs = 12;  // the furthest the position runs on between device reports

struct Stream {
  DWORD handle = 0;
  DecodeSource reader{};
  int rate = 0;
  int channels = 0;
  std::uint64_t frames = 0;  // sample frames the whole stream decodes to
  DWORD length = 0;          // frames * bytes per frame

  bool playing = false;
  bool ended = false;        // latched: once played out, never again active
  DWORD last_position = 0;   // the position never runs backwards

  mpg123_handle* decoder = nullptr;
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

  // The device's 32-bit sample count, carried on in 64 bits, and when it last moved.
  DWORD raw_last = 0;
  std::uint64_t played = 0;
  std::uint64_t moved_at_us = 0;

  // No device could be opened at play: the position follows the clock instead.
  bool on_clock = false;
  std::uint64_t clock_at_play = 0;
};

bool g_initialized = false;
int g_rate = 44100;
Stream* g_streams[kMaxStreams];
int g_stream_count = 0;
DWORD g_next_handle = 1;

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

DWORD frame_bytes(const Stream& stream) { return 2u * static_cast<DWORD>(stream.channels); }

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

bool stream_scan(Stream& stream) {
  DecodeScan scan;
  if (!decode_scan(stream.reader, scan)) return false;
  stream.rate = scan.rate;
  stream.channels = scan.channels;
  stream.frames = scan.frames;
  stream.length = scan.length;
  return true;
}

// Decodes the next piece of the tune into the buffer and queues it; false once
// nothing is left. Never more than the scan counted, so the end lands on the length.
bool feed_buffer(Stream& stream, int index) {
  WAVEHDR& header = stream.headers[index];
  const DWORD bytes_per_frame = frame_bytes(stream);
  std::uint64_t fed = stream.frames_fed.load();
  std::uint64_t room = std::min<std::uint64_t>(stream.frames - fed, kBufferFrames) * bytes_per_frame;
  auto* out = reinterpret_cast<unsigned char*>(header.lpData);
  std::size_t filled = 0;
  while (filled < room) {
    std::size_t done = 0;
    int err = mpg123_read(stream.decoder, out + filled, room - filled, &done);
    filled += done;
    if (err != MPG123_OK && err != MPG123_NEW_FORMAT) break;
    if (done == 0 && err == MPG123_OK) break;
  }
  filled -= filled % bytes_per_frame;
  if (filled == 0) return false;
  header.dwBufferLength = static_cast<DWORD>(filled);
  header.dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
  if (waveOutWrite(stream.device, &header, sizeof header) != MMSYSERR_NOERROR) return false;
  stream.queued[index] = true;
  stream.frames_fed.store(fed + filled / bytes_per_frame);
  return true;
}

DWORD WINAPI feeder_main(void* argument) {
  Stream& stream = *static_cast<Stream*>(argument);
  bool decoding = true;
  while (!stream.stop.load()) {
    bool any_queued = false;
    for (int i = 0; i < kBuffers; ++i) {
      // The device sets the flag from its own thread.
      DWORD flags = reinterpret_cast<volatile DWORD&>(stream.headers[i].dwFlags);
      if (stream.queued[i] && (flags & WHDR_DONE)) stream.queued[i] = false;
      if (!stream.queued[i] && decoding && !feed_buffer(stream, i)) decoding = false;
      any_queued = any_queued || stream.queued[i];
    }
    if (!decoding && !any_queued) {
      stream.drained.store(true);
      break;
    }
    WaitForSingleObject(stream.wake, kFeedWaitMs);
  }
  return 0;
}

void stream_stop(Stream& stream, bool wait) {
  if (stream.thread) {
    stream.stop.store(true);
    if (stream.wake) SetEvent(stream.wake);
    if (!wait || WaitForSingleObject(stream.thread, 5000) != WAIT_OBJECT_0)
      TerminateThread(stream.thread, 0);
    CloseHandle(stream.thread);
    stream.thread = nullptr;
  }
  if (stream.device) {
    waveOutReset(stream.device);  // every queued buffer comes back
    for (WAVEHDR& header : stream.headers)
      if (header.dwFlags & WHDR_PREPARED)
        waveOutUnprepareHeader(stream.device, &header, sizeof header);
    waveOutClose(stream.device);
    stream.device = nullptr;
  }
  if (stream.wake) {
    CloseHandle(stream.wake);
    stream.wake = nullptr;
  }
}

void stream_delete(Stream* stream, bool wait) {
  stream_stop(*stream, wait);
  if (stream->decoder) mpg123_delete(stream->decoder);
  delete[] stream->memory;
  delete stream;
}

Stream* stream_find(DWORD handle) {
  for (int i = 0; i < g_stream_count; ++i)
    if (g_streams[i]->handle == handle) return g_streams[i];
  return nullptr;
}

bool stream_open_device(Stream& stream) {
  stream.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!stream.wake) return false;
  WAVEFORMATEX format = wave_format(stream.rate, stream.channels);
  if (waveOutOpen(&stream.device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(stream.wake),
                  0, CALLBACK_EVENT) != MMSYSERR_NOERROR) {
    stream.device = nullptr;
    return false;
  }
  const std::size_t buffer_bytes = std::size_t{kBufferFrames} * frame_bytes(stream);
  stream.memory = new unsigned char[buffer_bytes * kBuffers];
  for (int i = 0; i < kBuffers; ++i) {
    WAVEHDR& header = stream.headers[i];
    header = WAVEHDR{};
    header.lpData = reinterpret_cast<LPSTR>(stream.memory + buffer_bytes * static_cast<std::size_t>(i));
    header.dwBufferLength = static_cast<DWORD>(buffer_bytes);
    if (waveOutPrepareHeader(stream.device, &header, sizeof header) != MMSYSERR_NOERROR)
      return false;
  }
  // Paused while the first buffers go in, so they start together.
  waveOutPause(stream.device);
  for (int i = 0; i < kBuffers; ++i)
    if (!feed_buffer(stream, i)) break;
  stream.thread = CreateThread(nullptr, 0, feeder_main, &stream, 0, nullptr);
  if (!stream.thread) return false;
  waveOutRestart(stream.device);
  return true;
}

// The position in frames of what the device has played. Devices report it in steps
// (about 10 ms under Wine); between two steps it runs on with the clock from the
// moment the last step was seen, at most one step's worth, so a stalled device
// stops it soon.
std::uint64_t device_frames(Stream& stream) {
  MMTIME time{};
  time.wType = TIME_SAMPLES;
  const std::uint64_t now = clock_us();
  if (waveOutGetPosition(stream.device, &time, sizeof time) == MMSYSERR_NOERROR &&
      (time.wType == TIME_SAMPLES || time.wType == TIME_BYTES)) {
    DWORD raw = time.wType == TIME_SAMPLES ? time.u.sample : time.u.cb / frame_bytes(stream);
    if (raw != stream.raw_last || stream.moved_at_us == 0) {
      stream.played += static_cast<DWORD>(raw - stream.raw_last);
      stream.raw_last = raw;
      stream.moved_at_us = now;
    }
  }
  std::uint64_t played = stream.played;
  if (played > 0) {
    const std::uint64_t rate = static_cast<std::uint64_t>(stream.rate);
    std::uint64_t ahead = (now - stream.moved_at_us) * rate / 1000000u;
    played += std::min(ahead, rate * kStepMs / 1000u);
  }
  if (stream.drained.load()) {
    if (stream.drained_at == 0) stream.drained_at = clock_ms() | 1;
    if (stream.played >= stream.frames || clock_ms() - stream.drained_at > kDrainGraceMs)
      return stream.frames;
  }
  // The end is reached only once the device has played the last buffer.
  return std::min({played, stream.frames_fed.load(), stream.frames - 1});
}

std::uint64_t clock_frames(Stream& stream) {
  return (clock_ms() - stream.clock_at_play) * static_cast<std::uint64_t>(stream.rate) / 1000u;
}

DWORD stream_position(Stream& stream) {
  if (!stream.playing) return 0;
  if (stream.ended) return stream.length;
  std::uint64_t frames = stream.on_clock ? clock_frames(stream) : device_frames(stream);
  std::uint64_t bytes = std::min<std::uint64_t>(frames * frame_bytes(stream), stream.length);
  DWORD position = std::max(static_cast<DWORD>(bytes), stream.last_position);
  stream.last_position = position;
  if (position >= stream.length) stream.ended = true;
  return position;
}

void audio_release(bool wait) {
  for (int i = 0; i < g_stream_count; ++i) stream_delete(g_streams[i], wait);
  g_stream_count = 0;
  g_initialized = false;
}

}  // namespace

// A host that unloads the library without BASS_Free must not leave a feeder thread
// running code that is about to disappear; the loader lock forbids waiting for it.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr && g_initialized) audio_release(false);
  return TRUE;
}

std::int32_t AUDIO_CALL BASS_Init(std::int32_t device, std::uint32_t freq, std::uint32_t flags,
                                  void* window) {
  (void)device;  // there is one output: the default
  (void)flags;
  (void)window;
  if (g_initialized) return FALSE;
  if (waveOutGetNumDevs() == 0) return FALSE;
  g_rate = freq > 0 && freq <= 384000 ? static_cast<int>(freq) : 44100;
  // A device that opens is there. The first open in a process also brings up the
  // system's sound connection, which would otherwise skew the first stream's clock.
  WAVEFORMATEX format = wave_format(g_rate, 2);
  HWAVEOUT probe = nullptr;
  if (waveOutOpen(&probe, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR)
    return FALSE;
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
  mpg123_init();
  g_initialized = true;
  return TRUE;
}

std::int32_t AUDIO_CALL BASS_Start() { return g_initialized ? TRUE : FALSE; }

std::int32_t AUDIO_CALL BASS_Free() {
  if (!g_initialized) return FALSE;
  audio_release(true);
  return TRUE;
}

std::uint32_t AUDIO_CALL BASS_StreamCreateFile(std::int32_t mem, const void* file,
                                               std::uint32_t offset, std::uint32_t length,
                                               std::uint32_t flags) {
  (void)flags;
  if (!g_initialized || !mem || !file || length == 0 || g_stream_count == kMaxStreams) return 0;
  auto* stream = new Stream;
  stream->reader = {static_cast<const std::uint8_t*>(file) + offset, length, 0};
  if (!stream_scan(*stream)) {
    stream_delete(stream, true);
    return 0;
  }
  stream->decoder = decode_open(stream->reader, stream->rate, stream->channels);
  if (!stream->decoder) {
    stream_delete(stream, true);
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

// Plays the stream once from its start; a stream that already plays goes on. When
// no device opens, the stream plays silently on the clock, so its position still
// runs to the end.
std::int32_t AUDIO_CALL BASS_StreamPlay(std::uint32_t handle, std::int32_t flush,
                                        std::uint32_t flags) {
  (void)flush;
  (void)flags;
  Stream* stream = stream_find(handle);
  if (!stream) return FALSE;
  if (stream->playing) return TRUE;
  if (!stream_open_device(*stream)) {
    stream_stop(*stream, true);
    stream->on_clock = true;
    stream->clock_at_play = clock_ms();
  }
  stream->playing = true;
  return TRUE;
}

std::uint32_t AUDIO_CALL BASS_ChannelIsActive(std::uint32_t handle) {
  Stream* stream = stream_find(handle);
  if (!stream || !stream->playing) return 0;
  stream_position(*stream);
  return stream->ended ? 0 : 1;
}
