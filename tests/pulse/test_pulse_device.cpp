// Our audio library through a sound server of the test's own: a private PulseAudio
// server (its own XDG_RUNTIME_DIR, two null sinks) per test. The library plays
// through it when SDL_AUDIODRIVER names no other driver; its position follows what
// is heard; and losing the sinks or the whole server mid-tune ends the sound only,
// the position running on to the length in step with the time.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/entry_points.h"
#include "support/fixtures.h"
#include "support/mp3_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A pulseaudio server in the test's folder, stopped (and waited for) at the end.
class PulseServer {
 public:
  // Empty when it runs; otherwise why not.
  std::string start(const std::string& folder) {
    runtime_ = folder + "/run";
    mkdir(runtime_.c_str(), 0700);
    const std::string script = folder + "/server.pa";
    write_file(script,
               "load-module module-native-protocol-unix auth-anonymous=1\n"
               "load-module module-null-sink sink_name=first\n"
               "load-module module-null-sink sink_name=second\n");
    const std::string log = folder + "/server.log";
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--disallow-exit", "--log-target=file:" + log, "-F", script};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    unsetenv("PULSE_SERVER");
    // The server dies with the test, however the test ends, and keeps off its output.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execvp("pulseaudio", argv.data());
      _exit(127);
    }
    if (pid_ < 0) {
      pid_ = 0;
      return "pulseaudio cannot be started";
    }
    const std::string socket = runtime_ + "/pulse/native";
    for (int i = 0; i < 400; ++i) {  // 20 s at most
      if (file_exists(socket)) return "";
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "pulseaudio is not installed";
        return "pulseaudio ended at once (see " + log + ")";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "pulseaudio made no socket within 20 s";
  }
  void kill_now() {
    if (pid_ == 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  void pause() { kill(pid_, SIGSTOP); }
  void stop() {
    if (pid_ == 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill_now();
  }
  ~PulseServer() { stop(); }

 private:
  std::string runtime_;
  pid_t pid_ = 0;
};

// pactl on the test's server (its XDG_RUNTIME_DIR is in the environment).
CommandRun pactl(const std::string& arguments) {
  return run_command("timeout 20 pactl " + arguments + " 2>&1");
}

// The library, loaded afresh, with its eight entry points.
class Library {
 public:
  Library() {
    handle_ = dlopen(audio_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_)
      missing_ = audio_bind(bass, [this](const char* name) { return dlsym(handle_, name); });
  }
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  bool loaded() const { return handle_ && !missing_; }
  AudioEntryPoints bass{};

 private:
  void* handle_ = nullptr;
  const char* missing_ = "everything";
};

void set_driver(const char* driver) {
  if (driver) setenv("SDL_AUDIODRIVER", driver, 1);
  else unsetenv("SDL_AUDIODRIVER");
}

class PulseDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem = server_.start(folder_.path());
    if (!problem.empty()) GTEST_SKIP() << "no private sound server: " << problem;
    set_driver(nullptr);
  }
  TempDir folder_;
  PulseServer server_;
};

// Polls a playing stream every 2 ms until it ends (or 30 s pass): the position never
// runs backwards and never ahead of the time since play (what is heard cannot be;
// `fast`: the share a device's own clock may run ahead, SDL's dummy's 0.6%).
// `midway` runs once, when the position has reached `at` seconds of the tune.
struct Played {
  double ended_after = -1;  // seconds from play to the end; -1: it never ended
  int rises = 0;
  // Once it moves, the position keeps pace with the time: how far its lag behind
  // the time since play varies until `midway`, or the tune's last 0.2 s (where it
  // waits for the server to say the end was heard).
  double lag_spread = 0;
  double midway_after = -1;    // seconds from play to `midway`
  double midway_position = 0;  // and the position then, in seconds of the tune
};
Played play_through(const AudioEntryPoints& bass, std::uint32_t stream, double bytes_per_second,
                    double fast = 0, double at = 1e9, const std::function<void()>& midway = {}) {
  Played played;
  const std::uint32_t length = bass.BASS_StreamGetLength(stream);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(bass.BASS_StreamPlay(stream, 0, 0), 1);
  std::uint32_t last = 0;
  double lag_least = 1e9, lag_most = -1e9;
  while (seconds_since(start) < 30) {
    const bool active = bass.BASS_ChannelIsActive(stream) != 0;
    const std::uint32_t position = bass.BASS_ChannelGetPosition(stream);
    const double elapsed = seconds_since(start);
    const double heard = position / bytes_per_second;
    EXPECT_GE(position, last) << "the position ran backwards at " << elapsed << " s";
    EXPECT_LE(position, length);
    EXPECT_LE(heard, elapsed * (1 + fast) + 0.002) << "ahead of the time since play";
    if (position > 0 && played.midway_after < 0 && heard < length / bytes_per_second - 0.2) {
      lag_least = std::min(lag_least, elapsed - heard);
      lag_most = std::max(lag_most, elapsed - heard);
    }
    if (position > last) ++played.rises;
    last = position;
    if (!active) {
      played.ended_after = elapsed;
      EXPECT_EQ(position, length);
      break;
    }
    if (midway && played.midway_after < 0 && heard >= at) {
      played.midway_after = elapsed;
      played.midway_position = heard;
      midway();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  played.lag_spread = lag_most - lag_least;
  // Latched: it stays at its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bass.BASS_ChannelIsActive(stream), 0u);
  EXPECT_EQ(bass.BASS_ChannelGetPosition(stream), length);
  return played;
}

struct Choice {
  const char* driver;  // SDL_AUDIODRIVER, or none
  bool ours;           // plays through the library's own connection to the server
  double fast;         // how much faster than the time the device may play
};

TEST_F(PulseDeviceTest, TheServerIsChosenUnlessAnotherDriverIsNamedAndThePositionIsSmooth) {
  const Choice choices[] = {{nullptr, true, 0}, {"pulseaudio", true, 0}, {"dummy", false, 0.01}};
  const int rate = 48000;
  Bytes tune = mp3_tone(rate * 3 / 2, rate, 1);  // 1.5 s, mono: the server resamples
  for (const Choice& choice : choices) {
    SCOPED_TRACE(choice.driver ? choice.driver : "SDL_AUDIODRIVER unset");
    set_driver(choice.driver);
    Library library;
    ASSERT_TRUE(library.loaded()) << dlerror();
    const AudioEntryPoints& bass = library.bass;
    ASSERT_EQ(bass.BASS_Init(-1, 44100, 0, nullptr), 1);
    ASSERT_EQ(bass.BASS_Start(), 1);
    std::uint32_t stream =
        bass.BASS_StreamCreateFile(1, tune.data(), 0, static_cast<std::uint32_t>(tune.size()), 0);
    ASSERT_NE(stream, 0u);
    CommandRun clients = pactl("list sink-inputs");
    ASSERT_EQ(clients.status, 0) << clients.output;
    EXPECT_EQ(clients.output.find("application.name = \"results show\"") != std::string::npos,
              choice.ours)
        << clients.output;
    Played played = play_through(bass, stream, rate * 2.0, choice.fast);
    EXPECT_GE(played.ended_after, 1.5 * (1 - choice.fast)) << "it never ended, or ended early";
    EXPECT_GT(played.rises, 100) << "the position should climb in many small steps";
    // A null sink starts a stream up to 2 s late (it sleeps through the block it had
    // begun while idle); from then on the position runs with the time.
    EXPECT_LT(played.lag_spread, 0.1) << "the position does not keep pace with the time";
    EXPECT_EQ(bass.BASS_Free(), 1);
  }
}

enum class LossKind { kSinksAtOnce, kSinksOneByOne, kServerKilled, kServerStopped };
struct Loss {
  const char* name;
  LossKind kind;
};

// Unloads every null sink, each with a pactl of its own.
void unload_sinks_one_by_one() {
  CommandRun modules = pactl("list short modules");
  std::size_t start = 0;
  while (start < modules.output.size()) {
    std::size_t end = modules.output.find('\n', start);
    if (end == std::string::npos) end = modules.output.size();
    const std::string line = modules.output.substr(start, end - start);
    if (line.find("module-null-sink") != std::string::npos)
      pactl("unload-module " + line.substr(0, line.find('\t')));
    start = end + 1;
  }
}

TEST_F(PulseDeviceTest, LosingTheSinksOrTheServerMidTuneEndsTheSoundOnly) {
  const Loss losses[] = {
      {"every sink at once", LossKind::kSinksAtOnce},
      {"the sinks one by one", LossKind::kSinksOneByOne},
      {"the server killed", LossKind::kServerKilled},
      {"the server stopped (SIGSTOP), answering nothing", LossKind::kServerStopped},
  };
  const int rate = 44100;
  const double seconds = 6;  // a stopped server is noticed within 4.5 s
  Bytes tune = mp3_tone(static_cast<std::uint32_t>(rate * seconds), rate, 2);
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    if (&loss != &losses[0]) {  // a fresh server, sinks and all
      server_.stop();
      const std::string folder = folder_.path() + "/" + std::to_string(&loss - losses);
      mkdir(folder.c_str(), 0700);
      ASSERT_EQ(server_.start(folder), "");
    }
    Library library;
    ASSERT_TRUE(library.loaded()) << dlerror();
    const AudioEntryPoints& bass = library.bass;
    ASSERT_EQ(bass.BASS_Init(-1, 44100, 0, nullptr), 1);
    ASSERT_EQ(bass.BASS_Start(), 1);
    std::uint32_t stream =
        bass.BASS_StreamCreateFile(1, tune.data(), 0, static_cast<std::uint32_t>(tune.size()), 0);
    ASSERT_NE(stream, 0u);
    EXPECT_NE(pactl("list sink-inputs").output.find("results show"), std::string::npos);
    auto take_away = [&] {
      if (loss.kind == LossKind::kServerKilled || loss.kind == LossKind::kServerStopped) {
        if (loss.kind == LossKind::kServerKilled) server_.kill_now();
        else server_.pause();
        return;
      }
      if (loss.kind == LossKind::kSinksAtOnce) {
        CommandRun run = pactl("unload-module module-null-sink");
        EXPECT_EQ(run.status, 0) << run.output;
      } else {
        unload_sinks_one_by_one();
      }
      EXPECT_EQ(pactl("list short sinks").output.find("null-sink"), std::string::npos);
    };
    Played played = play_through(bass, stream, rate * 4.0, 0, 1.0, take_away);
    ASSERT_GT(played.midway_after, 0) << "the position never reached 1 s";
    // No time lost, none skipped: from the loss on, the rest of the tune takes its
    // own time on the clock.
    ASSERT_GT(played.ended_after, 0) << "it never ended";
    const double rest = seconds - played.midway_position;
    EXPECT_GE(played.ended_after - played.midway_after, rest - 0.05) << "it skipped time";
    EXPECT_LT(played.ended_after - played.midway_after, rest + 0.5) << "it lost time";
    EXPECT_EQ(bass.BASS_Free(), 1);
  }
}

TEST_F(PulseDeviceTest, AServerThatTakesTheConnectionButNeverAnswersIsPassedOverSilently) {
  server_.pause();
  const int rate = 44100;
  Bytes tune = mp3_tone(rate, rate, 2);  // 1 s
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  const AudioEntryPoints& bass = library.bass;
  // On a thread of its own, so that a hang fails the test instead of stopping it.
  auto init = std::async(std::launch::async, [&bass] { return bass.BASS_Init(-1, 44100, 0, nullptr); });
  if (init.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "BASS_Init waits for a server that does not answer";
    std::fflush(stdout);
    std::_Exit(1);
  }
  ASSERT_EQ(init.get(), 1);
  ASSERT_EQ(bass.BASS_Start(), 1);
  std::uint32_t stream =
      bass.BASS_StreamCreateFile(1, tune.data(), 0, static_cast<std::uint32_t>(tune.size()), 0);
  ASSERT_NE(stream, 0u);
  Played played = play_through(bass, stream, rate * 4.0);
  // The steady clock counts whole milliseconds: its end may come up to 1 ms early.
  EXPECT_GE(played.ended_after, 0.998);
  EXPECT_LT(played.ended_after, 1.5) << "the steady clock should run the tune";
  EXPECT_EQ(bass.BASS_Free(), 1);
}

}  // namespace
