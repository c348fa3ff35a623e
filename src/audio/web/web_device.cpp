// The Web Audio device, and the library's choice of device in a page. The tune is
// decoded by our own decoder (libmpg123, decode.h) on the page's thread and handed
// to the page (web/page.js, Module.page.audio) in pieces, which it schedules back
// to back on the audio context's clock. Heard is what that clock has played out of
// those pieces: it holds still where the sound ran dry and never counts a sample
// twice.
//
// The page's thread runs the show too and decodes only when the core asks for the
// position (every frame of the scroll); a few seconds are kept ahead, which also
// covers a tab in the background, where the page gets a turn about once a second.
#include <emscripten.h>

#include <algorithm>
#include <cstdint>

#include "device.h"

namespace {

constexpr double kAheadSeconds = 3.0;
constexpr std::size_t kPieceFrames = 8192;

struct WebVoice {
  AudioTune tune;
  DecodeReader reader;
};

// clang-format off
EM_JS(int, page_audio_init, (int rate), {
  return Module.page.audio.init(rate) ? 1 : 0;
});
EM_JS(void, page_audio_free, (), {
  Module.page.audio.free();
});
EM_JS(void, page_audio_stop, (), {
  Module.page.audio.stop();
});
EM_JS(void, page_audio_open, (int rate, int channels, double frames), {
  Module.page.audio.open(rate, channels, frames);
});
EM_JS(void, page_audio_queue, (const void* samples, int frames), {
  Module.page.audio.queue(samples, frames);
});
// False when the browser holds the sound back (no user gesture yet).
EM_JS(int, page_audio_play, (), {
  return Module.page.audio.play() ? 1 : 0;
});
// Seconds of sound scheduled beyond what has been heard.
EM_JS(double, page_audio_ahead, (), {
  return Module.page.audio.ahead();
});
// Sample frames heard so far.
EM_JS(double, page_audio_heard, (), {
  return Module.page.audio.heard();
});
// clang-format on

// Decodes and hands over pieces until the page holds enough ahead or the tune is done.
void web_feed(WebVoice& voice) {
  static std::int16_t pcm[kPieceFrames * 2];
  while (!voice.reader.done && page_audio_ahead() < kAheadSeconds) {
    std::size_t bytes = decode_reader_read(voice.reader, reinterpret_cast<unsigned char*>(pcm),
                                           kPieceFrames * voice.reader.frame_bytes);
    if (bytes > 0) page_audio_queue(pcm, static_cast<int>(bytes / voice.reader.frame_bytes));
  }
}

bool web_open(int rate) { return page_audio_init(rate) != 0; }

bool web_start() { return true; }

void web_close(bool) { page_audio_free(); }

AudioVoice web_voice_open(const AudioTune& tune) {
  auto* voice = new WebVoice{tune, DecodeReader{}};
  if (!decode_reader_open(voice->reader, tune.data, tune.size, tune.rate, tune.channels,
                          tune.frames)) {
    delete voice;
    return nullptr;
  }
  page_audio_open(tune.rate, tune.channels, static_cast<double>(tune.frames));
  return voice;
}

bool web_voice_play(AudioVoice handle) {
  auto* voice = static_cast<WebVoice*>(handle);
  web_feed(*voice);
  return page_audio_play() != 0;
}

std::uint64_t web_voice_heard(AudioVoice handle) {
  auto* voice = static_cast<WebVoice*>(handle);
  web_feed(*voice);
  double heard = page_audio_heard();
  std::uint64_t frames = heard > 0 ? static_cast<std::uint64_t>(heard) : 0;
  return std::min(frames, voice->tune.frames);
}

void web_voice_close(AudioVoice handle, bool) {
  auto* voice = static_cast<WebVoice*>(handle);
  decode_reader_close(voice->reader);
  delete voice;
  page_audio_stop();
}

const AudioDevice kWebAudioDevice = {
    "Web Audio",   web_open,       web_start,       web_close,
    web_voice_open, web_voice_play, web_voice_heard, web_voice_close,
};

}  // namespace

const AudioDevice& audio_device_choose() {
  return audio_clock_handed_over() ? kAudioClockDevice : kWebAudioDevice;
}
