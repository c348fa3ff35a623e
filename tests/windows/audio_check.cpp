// The Windows audio library under a real waveOut device: for each tone file, the
// exact length, a position that starts at 0, never runs backwards, keeps to the
// clock and lands on the length as the tune ends, and activity that matches.
//   audio_check LIBRARY FILE FRAMES RATE CHANNELS [FILE FRAMES RATE CHANNELS ...]
//   audio_check --no-device LIBRARY     BASS_Init must fail: there is no output
// Prints what it measured; exit status 0 when every check held.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/windows/module_threads.h"
#include "slow_thread_ends.h"

namespace {

using InitFn = BOOL (*)(std::int32_t device, DWORD freq, DWORD flags, void* window);
using VoidFn = BOOL (*)();
using CreateFn = DWORD (*)(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags);
using QueryFn = DWORD (*)(DWORD handle);
using PlayFn = BOOL (*)(DWORD handle, BOOL flush, DWORD flags);

struct Library {
  HMODULE module = nullptr;
  InitFn init = nullptr;
  VoidFn start = nullptr;
  VoidFn free = nullptr;
  CreateFn create = nullptr;
  QueryFn length = nullptr;
  QueryFn position = nullptr;
  PlayFn play = nullptr;
  QueryFn active = nullptr;
};

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    ++failures;
  }
}

template <typename Fn>
bool bind(Library& library, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library.module, name)));
  check(fn != nullptr, std::string("the library exports ") + name);
  return fn != nullptr;
}

bool load(Library& library, const char* path) {
  library.module = LoadLibraryA(path);
  check(library.module != nullptr, std::string("LoadLibraryA(") + path + ")");
  if (!library.module) return false;
  return bind(library, library.init, "BASS_Init") && bind(library, library.start, "BASS_Start") &&
         bind(library, library.free, "BASS_Free") &&
         bind(library, library.create, "BASS_StreamCreateFile") &&
         bind(library, library.length, "BASS_StreamGetLength") &&
         bind(library, library.position, "BASS_ChannelGetPosition") &&
         bind(library, library.play, "BASS_StreamPlay") &&
         bind(library, library.active, "BASS_ChannelIsActive");
}

double now_ms() {
  static LARGE_INTEGER frequency{};
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

struct Sample {
  double time_ms;
  double position_ms;
};

// Plays one tone to its end. Returns false only when its smoothness was measured and
// missed the limit and this is not the last try.
bool play_tone(const Library& library, const std::string& file, std::uint64_t frames, int rate,
               int channels, bool measure_smoothness, bool last_try) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> tune((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  check(!tune.empty(), "reading " + file);
  if (tune.empty()) return true;
  const std::string name = file.substr(file.find_last_of("/\\") + 1);
  DWORD stream = library.create(TRUE, tune.data(), 0, static_cast<DWORD>(tune.size()), 0);
  check(stream != 0, name + ": a stream");
  if (!stream) return true;
  const DWORD frame_bytes = 2u * static_cast<DWORD>(channels);
  const DWORD length = library.length(stream);
  check(length == frames * frame_bytes,
        name + ": length " + std::to_string(length) + ", expected " +
            std::to_string(frames * frame_bytes));
  check(library.position(stream) == 0, name + ": position 0 before play");
  check(library.active(stream) == 0, name + ": not active before play");

  const double duration_ms = static_cast<double>(frames) * 1000.0 / rate;
  std::vector<Sample> samples;
  DWORD last = 0;
  bool backwards = false, activity_wrong = false;
  double start = now_ms();
  check(library.play(stream, FALSE, 0) != 0, name + ": play");
  DWORD position = 0;
  while (now_ms() - start < duration_ms + 10000.0) {
    double t = now_ms();
    position = library.position(stream);
    DWORD active = library.active(stream);
    if (position < last) backwards = true;
    // Activity read after the position: it may have ended in between, never the reverse.
    if (position >= length && active != 0) activity_wrong = true;
    last = position;
    samples.push_back({t - start, static_cast<double>(position / frame_bytes) * 1000.0 / rate});
    if (position >= length && active == 0) break;
    Sleep(2);
  }
  double took = now_ms() - start;
  if (std::getenv("AUDIO_CHECK_DUMP"))
    for (std::size_t i = 0; i < samples.size(); i += 25)
      std::printf("  %8.1f ms: %8.1f ms\n", samples[i].time_ms, samples[i].position_ms);
  check(!backwards, name + ": the position never runs backwards");
  check(!activity_wrong, name + ": inactive once the position is the length");
  check(position == length, name + ": the position ends on the length (" +
                                std::to_string(position) + " of " + std::to_string(length) + ")");
  for (int i = 0; i < 3; ++i) {
    Sleep(20);
    check(library.position(stream) == length && library.active(stream) == 0,
          name + ": stays ended");
  }
  // Playing took as long as the tune, give or take the device's start and latency.
  check(took > duration_ms - 50 && took < duration_ms * 1.6 + 1500,
        name + ": played in " + std::to_string(took) + " ms, the tune lasts " +
            std::to_string(duration_ms) + " ms");

  // Smoothness, away from the start and the end: the rms distance from a fitted line,
  // and how far the position's steps differ from the clock's between reads.
  std::vector<Sample> middle;
  for (const Sample& s : samples)
    if (s.position_ms > 150 && s.position_ms < duration_ms - 150) middle.push_back(s);
  if (middle.size() >= 20 && measure_smoothness) {
    double n = static_cast<double>(middle.size()), st = 0, sp = 0, stt = 0, stp = 0;
    for (const Sample& s : middle) {
      st += s.time_ms;
      sp += s.position_ms;
      stt += s.time_ms * s.time_ms;
      stp += s.time_ms * s.position_ms;
    }
    double slope = (n * stp - st * sp) / (n * stt - st * st);
    double offset = (sp - slope * st) / n;
    double sum = 0, worst_step = 0;
    for (std::size_t i = 0; i < middle.size(); ++i) {
      double r = middle[i].position_ms - (slope * middle[i].time_ms + offset);
      sum += r * r;
      if (i > 0) {
        double step = (middle[i].position_ms - middle[i - 1].position_ms) -
                      (middle[i].time_ms - middle[i - 1].time_ms);
        worst_step = std::max(worst_step, std::fabs(step));
      }
    }
    double rms = std::sqrt(sum / n);
    std::printf("%s: %zu reads, rms off a line %.2f ms, worst step %.2f ms, rate %.4f\n",
                name.c_str(), samples.size(), rms, worst_step, slope);
    // On an idle machine the position keeps within 0.6-1.4 ms of a line; a busy one
    // holds up the reads and Wine's sound server both, 2-9 ms. The default limit
    // lets that through and still catches a position that moves by whole buffers
    // (46 ms steps, 13 ms rms); AUDIO_CHECK_RMS_MS=2 holds it to the idle figure.
    const char* limit_text = std::getenv("AUDIO_CHECK_RMS_MS");
    double limit = limit_text ? std::atof(limit_text) : 8.0;
    if (rms > limit && !last_try) return false;
    check(rms <= limit, name + ": position within " + std::to_string(limit) +
                            " ms rms of a straight line (" + std::to_string(rms) + ")");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--no-device") {
    Library library;
    if (!load(library, argv[2])) return 1;
    check(library.init(-1, 44100, 0, nullptr) == 0, "BASS_Init fails without an output device");
    check(library.free() == 0, "BASS_Free after a failed BASS_Init has nothing to free");
    return failures == 0 ? 0 : 1;
  }
  if (argc < 6 || (argc - 2) % 4 != 0) {
    std::fprintf(stderr, "usage: audio_check LIBRARY FILE FRAMES RATE CHANNELS ...\n"
                         "       audio_check --no-device LIBRARY\n");
    return 2;
  }
  Library library;
  if (!load(library, argv[1])) return 1;
  // A show closed during its start-up: under Wine the process ends right after
  // BASS_Free, and no thread of winmm's may be ending then (it may crash the end).
  // The module is found first: the loader's lookup would wait for such a thread.
  HMODULE winmm = GetModuleHandleA("winmm.dll");
  slow_thread_ends = true;
  check(library.init(-1, 44100, 0, nullptr) != 0, "BASS_Init with a device");
  check(library.free() != 0, "BASS_Free right after BASS_Init");
  check(module_threads_wait(winmm, 0) == 0,
        "no thread of winmm's is still ending once BASS_Free has returned");
  slow_thread_ends = false;
  check(library.init(-1, 44100, 0, nullptr) != 0, "BASS_Init with a device");
  check(library.start() != 0, "BASS_Start");
  const char junk[] = "this is no tune at all, not even one frame of one";
  check(library.create(TRUE, junk, 0, sizeof junk, 0) == 0, "no stream from text");
  // Under Wine's PulseAudio driver the first stream of a process plays at about two
  // thirds of its rate for its first two seconds or so, as the device itself reports;
  // the position follows what is heard, so smoothness is held from the second on.
  for (int i = 2; i + 3 < argc; i += 4) {
    auto frames = std::strtoull(argv[i + 1], nullptr, 10);
    int rate = std::atoi(argv[i + 2]), channels = std::atoi(argv[i + 3]);
    // Up to three tries: the reads share a machine that may hold them up.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (play_tone(library, argv[i], frames, rate, channels, i > 2, attempt == 3)) break;
      std::printf("  once more\n");
    }
  }
  check(library.free() != 0, "BASS_Free");
  check(FreeLibrary(library.module) != 0, "FreeLibrary");
  std::printf("%s\n", failures == 0 ? "all held" : "FAILED");
  return failures == 0 ? 0 : 1;
}
