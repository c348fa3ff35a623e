// The PulseAudio device: one connection to the sound server per open, and one
// playback stream per voice at the tune's own rate and channel count (the server
// resamples). libpulse's threaded mainloop runs the connection on a thread of its
// own; the streams' write callbacks decode there, and the caller's thread meets
// that thread under the mainloop's lock. Every wait for the server is bounded, so
// a server that stops answering costs a moment, never a hang.
//
// SDL's own PulseAudio driver is not used for this: its hot-plug thread crashes
// when every sink goes at once (SDL 2.26.5 copies the server's default sink name
// without looking, and there is none left). Here a stream that is lost (its sinks
// gone, the server killed) ends the sound only: the voice goes on silently on the
// steady clock from the frame it had reached, so the position still runs to the
// end in step with the time.
#include "pulse/pulse_device.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace {

// How long the server may take to answer a connection or a new stream; a local
// server answers in milliseconds.
constexpr pa_usec_t kAnswerWait = 2 * PA_USEC_PER_SEC;
// A playing stream's timing report this old means the server has stopped answering.
constexpr pa_usec_t kStaleReport = 3 * PA_USEC_PER_SEC;
// What the server holds of each stream ahead of the speakers: short, so that the
// end is heard soon after the last frame is written.
constexpr pa_usec_t kBufferTime = 200 * PA_USEC_PER_MSEC;
constexpr const char* kApplicationName = "results show";

using SteadyClock = std::chrono::steady_clock;

struct PulseVoice {
  DecodeReader reader;
  std::uint64_t frames = 0;          // sample frames of the whole tune
  int rate = 0;
  pa_stream* stream = nullptr;       // none: the server could not give one
  pa_operation* drain = nullptr;     // asked for once the last frame is written
  std::uint64_t frames_written = 0;
  bool drained = false;              // the server has played every frame
  bool lost = false;                 // the stream went away, or its server stopped, while playing
  SteadyClock::time_point played_at{};
  // The latest answer while the stream played, and when the server's report last
  // stood behind it: a lost stream's position goes on from there on the steady clock.
  std::uint64_t heard = 0;
  SteadyClock::time_point heard_at{};
};

// Plain storage only: the unload hook may run after C++ globals are destroyed.
// Everything below, and every voice, is touched only under the mainloop's lock.
pa_threaded_mainloop* g_mainloop = nullptr;
pa_context* g_context = nullptr;

// Wakes the caller's bounded waits on every change of state.
void pulse_context_changed(pa_context*, void*) { pa_threaded_mainloop_signal(g_mainloop, 0); }
void pulse_stream_changed(pa_stream*, void*) { pa_threaded_mainloop_signal(g_mainloop, 0); }

void pulse_alarm(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* rung) {
  *static_cast<bool*>(rung) = true;
  pa_threaded_mainloop_signal(g_mainloop, 0);
}

// Waits, the lock held, until done() or until `timeout` has passed: a timer on the
// mainloop wakes the wait at the deadline, since the mainloop's own wait has none.
template <typename Done>
bool pulse_wait(Done done, pa_usec_t timeout) {
  if (done()) return true;
  bool rung = false;
  pa_time_event* alarm = pa_context_rttime_new(g_context, pa_rtclock_now() + timeout,
                                               pulse_alarm, &rung);
  if (!alarm) return done();
  while (!done() && !rung) pa_threaded_mainloop_wait(g_mainloop);
  pa_threaded_mainloop_get_api(g_mainloop)->time_free(alarm);
  return done();
}

void pulse_disconnect() {
  if (!g_mainloop) return;
  pa_threaded_mainloop_lock(g_mainloop);
  if (g_context) {
    pa_context_set_state_callback(g_context, nullptr, nullptr);
    pa_context_disconnect(g_context);
  }
  pa_threaded_mainloop_unlock(g_mainloop);
  // The thread only has to wake up and return: this waits for nobody else.
  pa_threaded_mainloop_stop(g_mainloop);
  if (g_context) pa_context_unref(g_context);
  pa_threaded_mainloop_free(g_mainloop);
  g_context = nullptr;
  g_mainloop = nullptr;
}

bool pulse_context_ready() {
  return g_context && pa_context_get_state(g_context) == PA_CONTEXT_READY;
}

void pulse_drained(pa_stream*, int success, void* userdata) {
  auto& voice = *static_cast<PulseVoice*>(userdata);
  if (success) voice.drained = true;
  pa_threaded_mainloop_signal(g_mainloop, 0);
}

// The server wants `wanted` more bytes: decoded straight into its buffer. Once the
// decoder is done, the server is asked to play out what it holds.
void pulse_write(pa_stream* stream, std::size_t wanted, void* userdata) {
  auto& voice = *static_cast<PulseVoice*>(userdata);
  const std::size_t frame_bytes = voice.reader.frame_bytes;
  while (wanted >= frame_bytes && !voice.reader.done) {
    void* data = nullptr;
    std::size_t size = wanted;
    if (pa_stream_begin_write(stream, &data, &size) != 0 || !data) return;
    size -= size % frame_bytes;
    std::size_t done = size > 0 ? decode_reader_read(voice.reader, static_cast<unsigned char*>(data), size) : 0;
    if (done == 0) {
      pa_stream_cancel_write(stream);
      break;
    }
    if (pa_stream_write(stream, data, done, nullptr, 0, PA_SEEK_RELATIVE) != 0) return;
    voice.frames_written += done / frame_bytes;
    wanted -= std::min(done, wanted);
  }
  if (voice.reader.done && !voice.drain && !voice.drained)
    voice.drain = pa_stream_drain(stream, pulse_drained, &voice);
}

void pulse_stream_release(PulseVoice& voice) {
  if (voice.drain) {
    pa_operation_cancel(voice.drain);
    pa_operation_unref(voice.drain);
    voice.drain = nullptr;
  }
  if (!voice.stream) return;
  pa_stream_set_write_callback(voice.stream, nullptr, nullptr);
  pa_stream_set_state_callback(voice.stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(voice.stream))) pa_stream_disconnect(voice.stream);
  pa_stream_unref(voice.stream);
  voice.stream = nullptr;
}

// Made ready but corked: the server takes its first buffer of the tune now and
// plays nothing until play.
void pulse_stream_open(PulseVoice& voice, int channels) {
  if (!pulse_context_ready()) return;
  pa_sample_spec sample{};
  sample.format = PA_SAMPLE_S16NE;
  sample.rate = static_cast<std::uint32_t>(voice.rate);
  sample.channels = static_cast<std::uint8_t>(channels);
  voice.stream = pa_stream_new(g_context, "tune", &sample, nullptr);
  if (!voice.stream) return;
  pa_stream_set_state_callback(voice.stream, pulse_stream_changed, nullptr);
  pa_stream_set_write_callback(voice.stream, pulse_write, &voice);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferTime, &sample));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
      PA_STREAM_ADJUST_LATENCY);
  bool ready = false;
  if (pa_stream_connect_playback(voice.stream, nullptr, &attr, flags, nullptr, nullptr) == 0) {
    pa_stream* stream = voice.stream;
    pulse_wait([stream] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
                                 pa_stream_get_state(stream) == PA_STREAM_READY; },
               kAnswerWait);
    ready = pa_stream_get_state(stream) == PA_STREAM_READY;
  }
  if (!ready) pulse_stream_release(voice);
}

bool pulse_open(int) { return pulse_context_ready() || pulse_device_connect() == PulseAnswer::kReady; }

bool pulse_start() { return true; }

void pulse_close(bool) { pulse_disconnect(); }

AudioVoice pulse_voice_open(const AudioTune& tune) {
  auto* voice = new PulseVoice;
  voice->frames = tune.frames;
  voice->rate = tune.rate;
  if (!decode_reader_open(voice->reader, tune.data, tune.size, tune.rate, tune.channels,
                          tune.frames)) {
    delete voice;
    return nullptr;
  }
  // A voice without a stream still opens: its play gives way to the clock.
  pa_threaded_mainloop_lock(g_mainloop);
  pulse_stream_open(*voice, tune.channels);
  pa_threaded_mainloop_unlock(g_mainloop);
  return voice;
}

bool pulse_voice_play(AudioVoice handle) {
  auto& voice = *static_cast<PulseVoice*>(handle);
  pa_threaded_mainloop_lock(g_mainloop);
  bool plays = voice.stream && pa_stream_get_state(voice.stream) == PA_STREAM_READY;
  if (plays) {
    pa_operation* uncork = pa_stream_cork(voice.stream, 0, nullptr, nullptr);
    if (uncork) pa_operation_unref(uncork);
    plays = uncork != nullptr;
  }
  voice.heard = 0;
  voice.played_at = voice.heard_at = SteadyClock::now();
  pa_threaded_mainloop_unlock(g_mainloop);
  return plays;
}

// The frames at the tune's rate that the steady clock counts from `since` to `now`.
std::uint64_t pulse_frames_since(const PulseVoice& voice, SteadyClock::time_point since,
                                 SteadyClock::time_point now) {
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(now - since).count();
  if (usec <= 0) return 0;
  return static_cast<std::uint64_t>(usec) * static_cast<std::uint64_t>(voice.rate) / 1000000u;
}

// Microseconds of the stream heard so far, from the server's latest timing report:
// what the server had taken from the stream then, less what its sink still held
// unplayed, plus the time since the report. (libpulse's own
// interpolation runs on from the uncork even while a sink has not yet started to
// take the stream, up to seconds ahead of the speakers.) False without a report;
// `stale` when the reports have stopped coming (libpulse asks for one at least
// every 1.5 s once the stream is uncorked): the server no longer answers.
bool pulse_heard_usec(pa_stream* stream, std::int64_t& usec, bool& stale) {
  const pa_timing_info* info = pa_stream_get_timing_info(stream);
  if (!info || info->read_index_corrupt) return false;
  const pa_sample_spec* sample = pa_stream_get_sample_spec(stream);
  const std::uint64_t taken = info->read_index > 0 ? static_cast<std::uint64_t>(info->read_index) : 0;
  usec = static_cast<std::int64_t>(pa_bytes_to_usec(taken, sample)) -
         static_cast<std::int64_t>(info->sink_usec);
  const pa_usec_t age = std::min<pa_usec_t>(pa_timeval_age(&info->timestamp), 3600 * PA_USEC_PER_SEC);
  stale = age > kStaleReport;
  usec += static_cast<std::int64_t>(age);
  // Not playing (not yet started, or run dry at the end): the sink plays on only
  // what it had taken.
  if (!info->playing) usec = std::min(usec, static_cast<std::int64_t>(pa_bytes_to_usec(taken, sample)));
  return true;
}

// What the server says has been played, in frames at the tune's rate: never more
// than was written or than the time since play, the end only once drained.
std::uint64_t pulse_voice_heard(AudioVoice handle) {
  auto& voice = *static_cast<PulseVoice*>(handle);
  const SteadyClock::time_point now = SteadyClock::now();
  pa_threaded_mainloop_lock(g_mainloop);
  if (!voice.lost && !voice.drained &&
      (!voice.stream || pa_stream_get_state(voice.stream) != PA_STREAM_READY)) {
    voice.lost = true;
    pulse_stream_release(voice);
  }
  std::uint64_t frames = voice.heard;
  std::int64_t usec = 0;
  bool stale = false;
  if (voice.drained) {
    frames = voice.frames;
  } else if (voice.lost) {
    frames = std::min(voice.heard + pulse_frames_since(voice, voice.heard_at, now), voice.frames);
  } else if (pulse_heard_usec(voice.stream, usec, stale)) {
    frames = usec > 0 ? static_cast<std::uint64_t>(usec) * static_cast<std::uint64_t>(voice.rate) /
                            PA_USEC_PER_SEC
                      : 0;
    frames = std::min(frames, pulse_frames_since(voice, voice.played_at, now));
    // A server that stopped answering keeps the stream but plays no more of it: the
    // clock takes over from where its last report says the sound would be now.
    if (stale) voice.lost = true;
    else frames = std::min({frames, voice.frames_written, voice.frames - 1});
    frames = std::min(frames, voice.frames);
    voice.heard = std::max(frames, voice.heard);
    voice.heard_at = now;
    frames = voice.heard;
  }
  pa_threaded_mainloop_unlock(g_mainloop);
  return frames;
}

void pulse_voice_close(AudioVoice handle, bool) {
  auto* voice = static_cast<PulseVoice*>(handle);
  pa_threaded_mainloop_lock(g_mainloop);
  pulse_stream_release(*voice);
  pa_threaded_mainloop_unlock(g_mainloop);
  decode_reader_close(voice->reader);
  delete voice;
}

}  // namespace

PulseAnswer pulse_device_connect() {
  if (g_mainloop) return pulse_context_ready() ? PulseAnswer::kReady : PulseAnswer::kNone;
  g_mainloop = pa_threaded_mainloop_new();
  if (!g_mainloop) return PulseAnswer::kNone;
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, kApplicationName);
  pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
  g_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(g_mainloop),
                                           kApplicationName, properties);
  pa_proplist_free(properties);
  PulseAnswer answer = PulseAnswer::kNone;
  if (g_context) {
    pa_context_set_state_callback(g_context, pulse_context_changed, nullptr);
    if (pa_context_connect(g_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0 &&
        pa_threaded_mainloop_start(g_mainloop) == 0) {
      pa_threaded_mainloop_lock(g_mainloop);
      bool settled = pulse_wait([] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(g_context)) ||
                                            pa_context_get_state(g_context) == PA_CONTEXT_READY; },
                                kAnswerWait);
      if (pulse_context_ready()) answer = PulseAnswer::kReady;
      else if (!settled) answer = PulseAnswer::kSilent;
      pa_threaded_mainloop_unlock(g_mainloop);
    }
  }
  if (answer != PulseAnswer::kReady) pulse_disconnect();
  return answer;
}

const AudioDevice kPulseDevice = {
    "PulseAudio",     pulse_open,       pulse_start,       pulse_close,
    pulse_voice_open, pulse_voice_play, pulse_voice_heard, pulse_voice_close,
};
