// Our audio library on its own, driven by the headless backend's clock (its loader
// hands the clock over, so the library opens no device): exact lengths, the position
// as a function of the clock, the end, and input that is no tune.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "audio/entry_points.h"
#include "audio/host_clock.h"
#include "platform/virtual/virtual.h"
#include "platform/win32.h"
#include "support/audio_library.h"
#include "support/fixtures.h"
#include "support/mp3_fixtures.h"

namespace {

struct Format {
  int rate;
  int channels;
};

std::string format_name(const ::testing::TestParamInfo<Format>& info) {
  return std::to_string(info.param.rate) + (info.param.channels == 1 ? "_mono" : "_stereo");
}

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override { virtual_reset(); }
  void TearDown() override { virtual_reset(); }

  // Plays the stream on the clock until it ends, checking every position against
  // min(length, floor(elapsed * rate / 1000) * bytes per frame). Returns the reads made.
  static int play_to_end(const AudioLibrary& audio, std::uint32_t stream, int rate,
                         std::uint32_t frame_bytes) {
    std::uint32_t length = audio.length(stream);
    EXPECT_EQ(audio.position(stream), 0u);
    EXPECT_EQ(audio.active(stream), 0u);
    std::uint32_t played_from = GetTickCount();
    EXPECT_EQ(audio.play(stream, 0, 0), 1);
    int reads = 0;
    std::uint32_t position = 0;
    while (position < length && reads < 100000) {
      std::uint32_t now = GetTickCount();
      ++reads;
      std::uint64_t reads_before = virtual_tick_reads();
      position = audio.position(stream);
      std::uint32_t active = audio.active(stream);
      EXPECT_EQ(virtual_tick_reads(), reads_before) << "reading the host clock advanced it";
      std::uint64_t elapsed = static_cast<std::uint32_t>(now - played_from);
      std::uint64_t expected = std::min<std::uint64_t>(
          elapsed * static_cast<std::uint64_t>(rate) / 1000 * frame_bytes, length);
      EXPECT_EQ(position, expected) << "at " << elapsed << " ms";
      EXPECT_EQ(active != 0, position < length) << "at " << elapsed << " ms";
      if (position != expected) break;
    }
    EXPECT_EQ(position, length);
    // Ended for good: later clock values change nothing.
    for (int i = 0; i < 5; ++i) {
      GetTickCount();
      EXPECT_EQ(audio.position(stream), length);
      EXPECT_EQ(audio.active(stream), 0u);
    }
    return reads;
  }
};

class AudioFormatTest : public AudioTest, public ::testing::WithParamInterface<Format> {};

TEST_P(AudioFormatTest, LengthIsExactAndThePositionFollowsTheClockToTheEnd) {
  const Format format = GetParam();
  const std::uint32_t frames = static_cast<std::uint32_t>(format.rate) * 3 / 2 + 77;
  const std::uint32_t frame_bytes = 2u * static_cast<std::uint32_t>(format.channels);
  Bytes tune = mp3_tone(frames, format.rate, format.channels);
  Mp3Decoded decoded = mp3_decode(tune);
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.frames, frames);  // the encoder's gapless tag holds

  // The tune at the very end of a larger block, read from an offset: a read past
  // the given length would leave the heap block.
  Bytes block = {'j', 'u', 'n', 'k', '!'};
  block.insert(block.end(), tune.begin(), tune.end());

  // A clock about to wrap: elapsed time is counted modulo 2^32.
  virtual_set_clock(0xFFFFFE00u, 60);
  AudioLibrary audio;
  ASSERT_EQ(audio.init(-1, 44100, 0, nullptr), 1);
  ASSERT_EQ(audio.start(), 1);
  std::uint32_t stream = audio.create_from(block, 5);
  ASSERT_NE(stream, 0u);
  EXPECT_EQ(audio.length(stream), decoded.bytes());
  EXPECT_EQ(audio.length(stream), frames * frame_bytes);
  int reads = play_to_end(audio, stream, format.rate, frame_bytes);
  EXPECT_GT(reads, 60);  // about one read per 16.7 ms over 1.5 s
  EXPECT_EQ(audio.free(), 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioFormatTest,
                         ::testing::Values(Format{44100, 1}, Format{44100, 2}, Format{48000, 1},
                                           Format{48000, 2}, Format{22050, 2}),
                         format_name);

TEST_P(AudioFormatTest, ATuneCutInHalfPlaysItsFirstHalf) {
  const Format format = GetParam();
  const std::uint32_t frames = static_cast<std::uint32_t>(format.rate) * 2;
  const std::uint32_t frame_bytes = 2u * static_cast<std::uint32_t>(format.channels);
  Bytes tune = mp3_tone(frames, format.rate, format.channels);
  Bytes half(tune.begin(), tune.begin() + static_cast<std::ptrdiff_t>(tune.size() / 2));
  Mp3Decoded decoded = mp3_decode(half);
  ASSERT_TRUE(decoded.ok);

  virtual_set_clock(123, 25);
  AudioLibrary audio;
  ASSERT_EQ(audio.init(-1, 44100, 0, nullptr), 1);
  std::uint32_t stream = audio.create_from(half);
  ASSERT_NE(stream, 0u);
  std::uint32_t length = audio.length(stream);
  EXPECT_EQ(length, decoded.bytes());
  EXPECT_GT(length, frames * frame_bytes * 2 / 5);
  EXPECT_LT(length, frames * frame_bytes * 3 / 5);
  play_to_end(audio, stream, format.rate, frame_bytes);
}

// The length comes from a scan of the frames, not a decode: it must still be what
// a full decode gives, byte for byte, whatever the encoding and damage.
struct LengthCase {
  const char* name;
  Bytes tune;
};

Bytes cut_to(Bytes tune, double fraction) {
  tune.resize(static_cast<std::size_t>(static_cast<double>(tune.size()) * fraction));
  return tune;
}

Bytes after(Bytes head, const Bytes& tune) {
  head.insert(head.end(), tune.begin(), tune.end());
  return head;
}

TEST_F(AudioTest, TheScannedLengthIsWhatAFullDecodeGives) {
  const Mp3Encoding vbr{true, true};
  const Mp3Encoding no_header{false, false};
  const Bytes cbr = mp3_tone(44100 * 4 + 77, 44100, 2);
  const Bytes variable = mp3_tone(44100 * 4 + 77, 44100, 2, vbr);
  const Bytes low = mp3_tone(22050 * 3 + 5, 22050, 1);
  const Bytes plain = mp3_tone(44100 * 2 + 77, 44100, 2, no_header);
  const LengthCase cases[] = {
      {"cbr", cbr},
      {"vbr", variable},
      {"22kHz_mono", low},
      {"22kHz_mono_vbr", mp3_tone(22050 * 2 + 3, 22050, 1, vbr)},
      {"48kHz", mp3_tone(48000 * 2 + 1, 48000, 2)},
      {"8kHz_mono", mp3_tone(8000 * 3, 8000, 1)},
      {"id3v2_cover_art", after(mp3_id3v2_cover(100000), cbr)},
      {"no_gapless_header", plain},
      {"no_gapless_header_mono", mp3_tone(11025 * 2, 11025, 1, no_header)},
      {"cut_in_half", cut_to(cbr, 0.5)},
      {"cut_near_the_end", cut_to(cbr, 0.995)},
      {"cut_into_the_padding", Bytes(cbr.begin(), cbr.end() - 100)},
      {"vbr_cut", cut_to(variable, 0.61)},
      {"22kHz_mono_cut", cut_to(low, 0.77)},
      {"no_gapless_header_cut", cut_to(plain, 0.43)},
      {"cut_after_the_first_frames", Bytes(cbr.begin(), cbr.begin() + 2000)},
      {"tail_of_zeros", after(Bytes(cbr.begin(), cbr.end() - 300), Bytes(3000, 0))},
  };
  AudioLibrary audio;
  ASSERT_EQ(audio.init(-1, 44100, 0, nullptr), 1);
  for (const LengthCase& c : cases) {
    Mp3Decoded decoded = mp3_decode(c.tune);
    ASSERT_TRUE(decoded.ok) << c.name;
    std::uint32_t stream = audio.create_from(c.tune);
    ASSERT_NE(stream, 0u) << c.name;
    EXPECT_EQ(audio.length(stream), decoded.bytes()) << c.name;
  }
  // A tune whose frames change format midway (stereo, then mono) plays on through
  // the change in the first frame's format: at least the stereo part's length.
  Bytes mono = mp3_tone(44100, 44100, 1);
  std::uint32_t mixed = audio.create_from(after(cbr, mono));
  ASSERT_NE(mixed, 0u);
  EXPECT_GT(audio.length(mixed), mp3_decode(cbr).bytes());
}

struct BadInput {
  const char* name;
  Bytes (*make)();
};

Bytes random_bytes() {
  std::mt19937 random(2026);
  Bytes bytes(8192);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

const BadInput kBadInputs[] = {
    {"zeros", [] { return Bytes(4096, 0); }},
    {"text", [] { return Bytes(4000, 'a'); }},
    {"noise", random_bytes},
    {"only_the_tag_frame", [] {
       Bytes tune = mp3_tone(44100, 44100, 2);
       return Bytes(tune.begin(), tune.begin() + 200);
     }},
    {"png_header", [] { return Bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13}); }},
};

TEST_F(AudioTest, InputThatIsNoTuneGivesNoStreamAndFreeingAfterwardsIsSafe) {
  AudioLibrary audio;
  // Before the output is set up there are no streams at all.
  Bytes tune = mp3_tone(4410, 44100, 1);
  EXPECT_EQ(audio.create_from(tune), 0u);
  ASSERT_EQ(audio.init(-1, 44100, 0, nullptr), 1);
  EXPECT_EQ(audio.init(-1, 44100, 0, nullptr), 0) << "set up twice";
  for (const BadInput& input : kBadInputs) {
    Bytes bytes = input.make();
    EXPECT_EQ(audio.create_from(bytes), 0u) << input.name;
  }
  EXPECT_EQ(audio.create(1, tune.data(), 0, 0, 0), 0u) << "zero length";
  EXPECT_EQ(audio.create(1, nullptr, 0, 100, 0), 0u) << "no block";
  EXPECT_EQ(audio.length(12345), 0xFFFFFFFFu) << "no such stream";
  EXPECT_EQ(audio.active(12345), 0u);
  EXPECT_EQ(audio.play(12345, 0, 0), 0);

  // A good stream next to the refusals; freeing ends it, and the library can start over.
  std::uint32_t stream = audio.create_from(tune);
  ASSERT_NE(stream, 0u);
  EXPECT_EQ(audio.length(stream), 4410u * 2);
  EXPECT_EQ(audio.free(), 1);
  EXPECT_EQ(audio.free(), 0) << "freed twice";
  EXPECT_EQ(audio.length(stream), 0xFFFFFFFFu);
  ASSERT_EQ(audio.init(-1, 48000, 0, nullptr), 1);
  EXPECT_NE(audio.create_from(tune), 0u);
}

// The host's clock reaches the library only through the loader, for this process only.
TEST(AudioHostClock, TheHandedOverValueNamesAClockOfThisProcessOnly) {
  const long pid = static_cast<long>(getpid());
  char ours[64];
  audio_host_clock_format(ours, sizeof ours, pid, virtual_host_clock);
  EXPECT_EQ(audio_host_clock_parse(ours, pid), &virtual_host_clock);
  std::string theirs = std::to_string(pid + 1) + std::string(std::strchr(ours, ':'));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case refused[] = {
      {"another process", theirs},  {"no address", std::to_string(pid) + ":"},
      {"address 0", std::to_string(pid) + ":0"}, {"trailing text", std::string(ours) + "x"},
      {"empty", ""},                {"words", "clock"},
  };
  for (const Case& c : refused) EXPECT_EQ(audio_host_clock_parse(c.text.c_str(), pid), nullptr) << c.name;
  EXPECT_EQ(audio_host_clock_parse(nullptr, pid), nullptr);
}

// Played but never started, with a second of the host's tick between play and the
// read: on the clock the position has run that second; on the SDL device, which
// BASS_Start has not started, it is still 0.
std::uint32_t position_a_second_after_play(const AudioEntryPoints& audio) {
  virtual_set_clock(1000, 1);  // a second per read
  EXPECT_EQ(audio.BASS_Init(-1, 44100, 0, nullptr), 1) << "no SDL dummy driver";
  Bytes tune = mp3_tone(44100 * 3, 44100, 2);
  std::uint32_t stream =
      audio.BASS_StreamCreateFile(1, tune.data(), 0, static_cast<std::uint32_t>(tune.size()), 0);
  EXPECT_NE(stream, 0u);
  GetTickCount();
  EXPECT_EQ(audio.BASS_StreamPlay(stream, 0, 0), 1);
  GetTickCount();
  std::uint32_t position = audio.BASS_ChannelGetPosition(stream);
  EXPECT_EQ(audio.BASS_Free(), 1);
  return position;
}

TEST_F(AudioTest, OnlyThePlatformsLoaderHandsTheClockOver) {
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  {
    AudioLibrary audio;
    EXPECT_EQ(std::getenv(kAudioHostClockVariable), nullptr) << "left for children to see";
    EXPECT_EQ(position_a_second_after_play(audio.entries()), 44100u * 4);
  }
  // A copy under another name, loaded without the platform's loader: no clock.
  TempDir dir;
  write_file("copy.so", read_file(audio_library_path()));
  void* copy = dlopen((dir.path() + "/copy.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(copy, nullptr) << dlerror();
  AudioEntryPoints entries;
  ASSERT_EQ(audio_bind(entries, [copy](const char* name) { return dlsym(copy, name); }), nullptr);
  EXPECT_EQ(position_a_second_after_play(entries), 0u) << "followed the host's clock";
  dlclose(copy);
}

// The version script that limits the library's exports names exactly the entry
// points of entry_points.h (the built library's exports are checked against the
// same list by tests/scripts/test_audio_exports.sh).
TEST(AudioExports, TheVersionScriptListsEveryEntryPointAndNothingElse) {
  Bytes map = read_file(std::string(SHOW_SOURCE_DIR) + "/src/audio/exports.map");
  std::string text(map.begin(), map.end());
  std::set<std::string> listed;
  std::size_t global = text.find("global:");
  std::size_t local = text.find("local:");
  ASSERT_NE(global, std::string::npos);
  ASSERT_NE(local, std::string::npos);
  std::string names = text.substr(global + 7, local - global - 7);
  std::size_t at = 0;
  while ((at = names.find_first_not_of(" \t\r\n;", at)) != std::string::npos) {
    std::size_t end = names.find_first_of(" \t\r\n;", at);
    listed.insert(names.substr(at, end - at));
    at = end;
  }
  std::set<std::string> expected(std::begin(kAudioEntryNames), std::end(kAudioEntryNames));
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(expected.size(), kAudioEntryCount) << "a name twice in the list";
}

}  // namespace
