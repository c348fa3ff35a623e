// The music module against stand-in libraries that report every call: the order of
// its steps, what each failure leaves for the close, and the close itself. One test
// plays a real tune through our audio library on the headless clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "audio/entry_points.h"
#include "base/reason.h"
#include "frame/frame.h"
#include "music/music.h"
#include "platform/virtual/virtual.h"
#include "platform/win32.h"
#include "support/fixtures.h"
#include "support/mp3_fixtures.h"

namespace {

struct Event {
  std::string name;
  std::uintptr_t args[5];
  bool file_present;  // "sound.dll" was on disk when it happened
};

std::vector<Event> events;
// The file size limit the process started with; one test lowers it for a while.
rlimit kept_file_limit = [] {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  return limit;
}();
// Scripted results by entry point: consumed in order, the last one repeating.
std::map<std::string, std::vector<std::uint32_t>> results;
Bytes tune_seen;  // what the block given to BASS_StreamCreateFile held at the call

bool present(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

std::vector<std::string> event_names() {
  std::vector<std::string> names;
  for (const Event& e : events) names.push_back(e.name);
  return names;
}

std::vector<std::string> take_event_names() {
  std::vector<std::string> names = event_names();
  events.clear();
  return names;
}

std::string stub_path(const std::string& variant) {
  return bin_path("libaudio_stub_" + variant + ".so");
}

const HWND kWindow = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x5eed));
const Bytes kTune = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64};

}  // namespace

namespace {

std::uint32_t audio_stub_call(const char* name, std::uintptr_t a0, std::uintptr_t a1,
                              std::uintptr_t a2, std::uintptr_t a3, std::uintptr_t a4) {
  events.push_back({name, {a0, a1, a2, a3, a4}, present("sound.dll")});
  if (events.back().name == "BASS_StreamCreateFile" && a1) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(a1);
    tune_seen.assign(bytes, bytes + a3);
  }
  auto it = results.find(name);
  if (it == results.end() || it->second.empty()) return 0;
  std::uint32_t value = it->second.front();
  if (it->second.size() > 1) it->second.erase(it->second.begin());
  return value;
}

// The stand-in libraries find it through the environment (tests/stubs/audio_stub.cpp).
const bool kStubCallNamed = [] {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIxPTR, reinterpret_cast<std::uintptr_t>(&audio_stub_call));
  return setenv("AUDIO_STUB_CALL", text, 1) == 0;
}();

class MusicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    tune_seen.clear();
    results = {{"BASS_Init", {1}},          {"BASS_Start", {1}},
               {"BASS_Free", {1}},          {"BASS_StreamCreateFile", {0x00C0FFEE}},
               {"BASS_StreamPlay", {1}},    {"BASS_StreamGetLength", {0}},
               {"BASS_ChannelGetPosition", {0}}, {"BASS_ChannelIsActive", {0}}};
    main_window = kWindow;
    reason_clear();
  }
  void TearDown() override {
    setrlimit(RLIMIT_FSIZE, &kept_file_limit);
    std::signal(SIGXFSZ, SIG_DFL);
    music_close();
    events.clear();
    virtual_set_before_own_load(nullptr, nullptr);
  }

  static void install_library(const std::string& variant) {
    write_file("data/bass.dll", read_file(stub_path(variant)));
  }
  static void install_tune() { write_file("data/lmvend.mp3", kTune); }

  TempDir dir_;
};

// What a failing open leaves behind, and what the close then releases.
struct FailureRow {
  std::string label;
  void (*prepare)();
  std::string reason;
  std::vector<std::string> open_events;
  std::vector<std::string> close_events;
  bool file_after_open;   // "sound.dll" on disk after the open (a loaded library's name goes at once)
  bool file_after_close;  // and after the close
};

void stub_and_tune() {
  write_file("data/bass.dll", read_file(stub_path("full")));
  write_file("data/lmvend.mp3", kTune);
}

std::vector<FailureRow> failure_rows() {
  const std::vector<std::string> none;
  const std::vector<std::string> freed = {"BASS_Free", "unload"};
  std::vector<FailureRow> rows = {
      {"no_library_asset", [] {}, "bass.dll: no stuff.dat and no data/bass.dll in {}", none, none, false, false},
      {"library_file_is_a_folder_with_files",
       [] {
         stub_and_tune();
         write_file("sound.dll/kept", std::string("someone's"));
       },
       "sound.dll: cannot remove the folder of that name: Directory not empty", none, none, true,
       true},
      {"library_file_short_write",
       [] {
         stub_and_tune();
         // Files may grow to 4 KiB only; the write past that fails instead of signalling.
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{4096, kept_file_limit.rlim_max};
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       "sound.dll: cannot write: File too large", none, none, true, false},
      {"not_a_library",
       [] {
         write_file("data/bass.dll", std::string("MZ this is no shared object"));
         write_file("data/lmvend.mp3", kTune);
       },
       "sound.dll: not a loadable library", none, none, true, false},
      {"init_fails",
       [] {
         stub_and_tune();
         results["BASS_Init"] = {0};
       },
       "no audio output device (SDL_AUDIODRIVER=dummy runs the show silently)",
       {"load", "BASS_Init"}, freed, false, false},
      {"start_fails",
       [] {
         stub_and_tune();
         results["BASS_Start"] = {0};
       },
       "the audio output does not start", {"load", "BASS_Init", "BASS_Start"}, freed, false, false},
      {"no_tune_asset", [] { write_file("data/bass.dll", read_file(stub_path("full"))); },
       "lmvend.mp3: no stuff.dat and no data/lmvend.mp3 in {}", {"load", "BASS_Init", "BASS_Start"}, freed, false,
       false},
      {"tune_refused",
       [] {
         stub_and_tune();
         results["BASS_StreamCreateFile"] = {0};
       },
       "lmvend.mp3 is not an MP3 stream",
       {"load", "BASS_Init", "BASS_Start", "BASS_StreamCreateFile"}, freed, false, false},
  };
  // A missing entry point: the library is unloaded, and none of its functions is called.
  for (const char* entry : kAudioEntryNames) {
    rows.push_back({std::string("lacks_") + entry, nullptr,
                    std::string("sound.dll lacks ") + entry, {"load"}, {"unload"}, false, false});
  }
  return rows;
}

void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.label; }

class MusicFailureTest : public MusicTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(MusicFailureTest, OpenFailsAndTheCloseReleasesWhatWasTaken) {
  const FailureRow& row = GetParam();
  if (row.prepare) {
    row.prepare();
  } else {
    // The label names the entry point the stand-in leaves out.
    std::string entry = row.label.substr(std::string("lacks_").size());
    install_library("without_" + entry);
    install_tune();
  }

  EXPECT_EQ(music_open(), 0);
  // "{}" stands for the folder the asset was looked for in.
  std::string reason = row.reason;
  if (const std::size_t at = reason.find("{}"); at != std::string::npos) {
    reason.replace(at, 2, std::filesystem::current_path().string());
  }
  EXPECT_EQ(reason_get(), reason);
  EXPECT_EQ(take_event_names(), row.open_events);
  EXPECT_EQ(present("sound.dll"), row.file_after_open);

  music_close();
  EXPECT_EQ(event_names(), row.close_events);
  // The file's name went at the load, or goes only after the unload.
  for (const Event& e : events) EXPECT_EQ(e.file_present, row.file_after_open) << e.name;
  events.clear();
  EXPECT_EQ(present("sound.dll"), row.file_after_close);

  // A second close releases nothing: no call, and a file of that name stays.
  if (!present("sound.dll")) write_file("sound.dll", std::string("someone else's"));
  music_close();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(present("sound.dll"));
}

INSTANTIATE_TEST_SUITE_P(Rows, MusicFailureTest, ::testing::ValuesIn(failure_rows()),
                         [](const ::testing::TestParamInfo<FailureRow>& info) {
                           return info.param.label;
                         });

TEST_F(MusicTest, OpenStartPollAndCloseHandTheLibraryItsArgumentsAndAnswersUnchanged) {
  install_library("full");
  install_tune();
  results["BASS_StreamGetLength"] = {0xFFFFFF01u};
  results["BASS_ChannelGetPosition"] = {0, 1000, 0xFFFFFF00u};
  results["BASS_ChannelIsActive"] = {1, 0, 0};

  ASSERT_EQ(music_open(), 1);
  EXPECT_STREQ(reason_get(), "");
  // Loaded through its descriptor, the library needs its name no longer: nothing is
  // left to be left behind, however the process ends.
  EXPECT_FALSE(present("sound.dll"));
  ASSERT_EQ(event_names(),
            (std::vector<std::string>{"load", "BASS_Init", "BASS_Start", "BASS_StreamCreateFile"}));
  const Event& init = events[1];
  EXPECT_EQ(static_cast<std::int32_t>(init.args[0]), -1);
  EXPECT_EQ(init.args[1], 44100u);
  EXPECT_EQ(init.args[2], 0u);
  EXPECT_EQ(init.args[3], reinterpret_cast<std::uintptr_t>(kWindow));
  const Event& create = events[3];
  EXPECT_EQ(create.args[0], 1u);
  EXPECT_NE(create.args[1], 0u);
  EXPECT_EQ(create.args[2], 0u);
  EXPECT_EQ(create.args[3], kTune.size());
  EXPECT_EQ(create.args[4], 0u);
  EXPECT_EQ(tune_seen, kTune);
  const auto* block = reinterpret_cast<const std::uint8_t*>(create.args[1]);
  events.clear();
  EXPECT_EQ(music_last_position(), 0u);

  // The length is read before playback begins and passed on as it is.
  EXPECT_EQ(music_start(), 0xFFFFFF01u);
  ASSERT_EQ(take_event_names(),
            (std::vector<std::string>{"BASS_StreamGetLength", "BASS_StreamPlay"}));

  // One library call per question, the answers unchanged.
  const std::uint32_t positions[] = {0, 1000, 0xFFFFFF00u, 0xFFFFFF00u};
  const int playing[] = {1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(music_position(), positions[i]);
    EXPECT_EQ(music_last_position(), positions[i]);
    EXPECT_EQ(music_is_playing(), playing[i]);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "BASS_ChannelGetPosition");
    EXPECT_EQ(events[1].name, "BASS_ChannelIsActive");
    for (const Event& e : events) EXPECT_EQ(e.args[0], 0x00C0FFEEu);
    events.clear();
  }

  music_close();
  EXPECT_EQ(event_names(), (std::vector<std::string>{"BASS_Free", "unload"}));
  for (const Event& e : events) EXPECT_FALSE(e.file_present) << e.name;
  events.clear();
  EXPECT_FALSE(present("sound.dll"));
  // The library played from the tune block, which stays for the whole run.
  EXPECT_TRUE(std::equal(kTune.begin(), kTune.end(), block));

  music_close();
  EXPECT_TRUE(events.empty());
}

Bytes library_file_at_load;

TEST_F(MusicTest, AnExistingLibraryFileIsOverwrittenAndDeleted) {
  install_library("full");
  install_tune();
  Bytes library = read_file(stub_path("full"));
  write_file("sound.dll", Bytes(library.size() * 2 + 4096, 'x'));
  library_file_at_load.clear();
  virtual_set_before_own_load([](const char* path, void*) { library_file_at_load = read_file(path); },
                              nullptr);

  ASSERT_EQ(music_open(), 1);
  EXPECT_EQ(library_file_at_load, library);
  EXPECT_FALSE(present("sound.dll"));
  music_close();
  EXPECT_FALSE(present("sound.dll"));
}

// The file is made afresh for the user alone, whatever was there before.
TEST_F(MusicTest, TheLibraryFileIsMadeAfreshForTheUserOnly) {
  install_library("full");
  install_tune();
  // A second name of the old file shows whether it was written over in place.
  write_file("sound.dll", std::string("stale"));
  chmod("sound.dll", 0666);
  std::filesystem::create_hard_link("sound.dll", "second-name");
  // Seen just before the load, since the name goes with it.
  static struct stat made;
  made = {};
  virtual_set_before_own_load([](const char* path, void*) { lstat(path, &made); }, nullptr);
  ASSERT_EQ(music_open(), 1);
  EXPECT_TRUE(S_ISREG(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file("second-name"), Bytes({'s', 't', 'a', 'l', 'e'}));
}

// Between the write and the load someone puts another library at the name: the one
// loaded is still the one written (it has BASS_Free, the other has not), and the
// close leaves the other where it was put.
struct Swap {
  const char* label;
  void (*hook)(const char* path, void* user);
  bool link;  // the name is left as a link
};

class MusicSwapTest : public MusicTest, public ::testing::WithParamInterface<Swap> {};

TEST_P(MusicSwapTest, TheLibraryLoadedIsTheOneWritten) {
  install_library("full");
  install_tune();
  Bytes other = read_file(stub_path("without_BASS_Free"));
  write_file("other.dll", other);
  virtual_set_before_own_load(GetParam().hook, nullptr);

  ASSERT_EQ(music_open(), 1) << reason_get();
  EXPECT_EQ(take_event_names(),
            (std::vector<std::string>{"load", "BASS_Init", "BASS_Start", "BASS_StreamCreateFile"}));
  music_close();
  EXPECT_EQ(take_event_names(), (std::vector<std::string>{"BASS_Free", "unload"}));
  ASSERT_TRUE(present("sound.dll"));
  EXPECT_EQ(std::filesystem::is_symlink("sound.dll"), GetParam().link);
  EXPECT_EQ(read_file("sound.dll"), other);
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, MusicSwapTest,
    ::testing::Values(
        Swap{"renamed_over", [](const char* path, void*) { std::rename("other.dll", path); }, false},
        Swap{"replaced_by_a_link",
             [](const char* path, void*) {
               std::remove(path);
               std::filesystem::create_symlink("other.dll", path);
             },
             true}),
    [](const ::testing::TestParamInfo<Swap>& info) { return std::string(info.param.label); });

// Out of descriptors at the load, with none free (the loader's own copy cannot be
// made) or one (the loader cannot open the file): the reason is the loader's and
// names the limit, not "not a loadable library".
std::vector<int> filler;

class MusicDescriptorTest : public MusicTest, public ::testing::WithParamInterface<int> {};

TEST_P(MusicDescriptorTest, LoadShortOfDescriptorsSaysSo) {
  install_library("full");
  install_tune();
  rlimit kept{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &kept), 0);
  rlimit low = kept;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  static int leave_free;
  leave_free = GetParam();
  filler.clear();
  virtual_set_before_own_load(
      [](const char*, void*) {
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        for (int i = 0; i < leave_free && !filler.empty(); ++i) {
          close(filler.back());
          filler.pop_back();
        }
      },
      nullptr);
  const int opened = music_open();
  for (int fd : filler) close(fd);
  filler.clear();
  setrlimit(RLIMIT_NOFILE, &kept);
  EXPECT_EQ(opened, 0);
  EXPECT_STREQ(reason_get(),
               "sound.dll: cannot load it: Too many open files (the limit on open descriptors, ulimit -n, "
               "is 256)");
  music_close();
  EXPECT_FALSE(present("sound.dll"));
}

INSTANTIATE_TEST_SUITE_P(Free, MusicDescriptorTest, ::testing::Values(0, 1));

TEST_F(MusicTest, CloseWithoutOpenTouchesNothing) {
  install_library("full");
  write_file("sound.dll", std::string("not ours"));
  music_close();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(read_file("sound.dll"), Bytes({'n', 'o', 't', ' ', 'o', 'u', 'r', 's'}));
}

// Our own library as "bass.dll", on the headless backend's clock.
TEST_F(MusicTest, PlaysARealTuneToItsEndOnTheHostClock) {
  virtual_reset();
  virtual_set_clock(4000000000u, 30);
  std::uint32_t clock_start = 0;
  ASSERT_EQ(virtual_host_clock(&clock_start), 1);
  const std::uint32_t frames = 22050;  // half a second of stereo
  write_file("data/bass.dll", read_file(audio_library_path()));
  write_file("data/lmvend.mp3", mp3_tone(frames, 44100, 2));

  ASSERT_EQ(music_open(), 1) << reason_get();
  std::uint32_t played_from = GetTickCount();
  std::uint32_t length = music_start();
  EXPECT_EQ(length, frames * 4);

  std::uint32_t position = 0;
  for (int frame = 0; frame < 1000 && music_is_playing(); ++frame) {
    std::uint32_t now = GetTickCount();
    position = music_position();
    std::uint64_t expected = static_cast<std::uint64_t>(now - played_from) * 44100 / 1000 * 4;
    EXPECT_EQ(position, std::min<std::uint64_t>(expected, length));
  }
  EXPECT_EQ(position, length);
  EXPECT_EQ(music_is_playing(), 0);
  music_close();
  EXPECT_FALSE(present("sound.dll"));
  virtual_reset();
}

}  // namespace
