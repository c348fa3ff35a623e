// Our audio library on a real SDL audio device (SDL's dummy driver, which consumes
// at about real time). The SDL backend's loader hands over no clock, so the library
// opens a device.
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/audio_library.h"
#include "support/fixtures.h"
#include "support/mp3_fixtures.h"

// libdbus keeps a block for the life of the process once SDL's audio thread has
// asked the system bus for its priority; that is the library's, not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

// The host shuts SDL down at its end, as the show's backend does; only that lets go
// of what SDL's audio thread set up (its connection to the system bus).
class SdlShutdown : public ::testing::Environment {
 public:
  void TearDown() override { SDL_Quit(); }
};
const auto* const kSdlShutdown = ::testing::AddGlobalTestEnvironment(new SdlShutdown);

struct Format {
  int rate;
  int channels;
};

class AudioDeviceTest : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 0);
  }
};

TEST_P(AudioDeviceTest, AShortTunePlaysToItsEndWithThePositionRising) {
  const Format format = GetParam();
  const std::uint32_t frames = static_cast<std::uint32_t>(format.rate) * 2 / 5;  // 0.4 s
  Bytes tune = mp3_tone(frames, format.rate, format.channels);
  AudioLibrary audio;
  ASSERT_EQ(audio.init(-1, 44100, 0, nullptr), 1) << SDL_GetError();
  ASSERT_EQ(audio.start(), 1);
  std::uint32_t stream = audio.create_from(tune);
  ASSERT_NE(stream, 0u);
  std::uint32_t length = audio.length(stream);
  ASSERT_EQ(length, frames * 2u * static_cast<std::uint32_t>(format.channels));
  EXPECT_EQ(audio.position(stream), 0u);
  EXPECT_EQ(audio.active(stream), 0u);

  ASSERT_EQ(audio.play(stream, 0, 0), 1);
  std::uint32_t last = 0;
  int rises = 0;
  // Bounded only so that a stuck device fails the test instead of hanging it.
  const Uint64 give_up = SDL_GetTicks64() + 20000;
  while (audio.active(stream) && SDL_GetTicks64() < give_up) {
    std::uint32_t position = audio.position(stream);
    ASSERT_GE(position, last) << "the position ran backwards";
    ASSERT_LE(position, length);
    if (position > last) ++rises;
    last = position;
    SDL_Delay(2);
  }
  EXPECT_EQ(audio.active(stream), 0u) << "still playing at " << last << " of " << length;
  EXPECT_EQ(audio.position(stream), length);
  EXPECT_GT(rises, 10) << "the position should climb in many steps, not jump";
  SDL_Delay(50);
  EXPECT_EQ(audio.active(stream), 0u);
  EXPECT_EQ(audio.position(stream), length);
  EXPECT_EQ(audio.free(), 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioDeviceTest,
                         ::testing::Values(Format{44100, 2}, Format{48000, 1}),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           return std::to_string(info.param.rate) +
                                  (info.param.channels == 1 ? "_mono" : "_stereo");
                         });

TEST(AudioUnload, UnloadingWhilePlayingStopsTheDeviceFirst) {
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  Bytes tune = mp3_tone(44100, 44100, 2);
  for (int round = 0; round < 2; ++round) {
    void* library = dlopen(audio_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    AudioEntryPoints bass;
    ASSERT_EQ(audio_bind(bass, [library](const char* name) { return dlsym(library, name); }), nullptr);
    ASSERT_EQ(bass.BASS_Init(-1, 44100, 0, nullptr), 1);
    ASSERT_EQ(bass.BASS_Start(), 1);
    std::uint32_t stream =
        bass.BASS_StreamCreateFile(1, tune.data(), 0, static_cast<std::uint32_t>(tune.size()), 0);
    ASSERT_NE(stream, 0u);
    bass.BASS_StreamPlay(stream, 0, 0);
    SDL_Delay(60);  // let the device thread run inside the library
    // No BASS_Free: the library must not leave its callback behind in unmapped code.
    EXPECT_EQ(dlclose(library), 0);
    SDL_Delay(60);
  }
}

TEST(AudioNoDevice, InitFailsAndFreeIsStillSafe) {
  const char* previous = std::getenv("SDL_AUDIODRIVER");
  std::string saved = previous ? previous : "";
  setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
  {
    AudioLibrary audio;
    EXPECT_EQ(audio.init(-1, 44100, 0, nullptr), 0);
    EXPECT_EQ(audio.start(), 0);
    Bytes tune = mp3_tone(4410, 44100, 2);
    EXPECT_EQ(audio.create_from(tune), 0u);
    EXPECT_EQ(audio.free(), 0);
  }
  if (previous) setenv("SDL_AUDIODRIVER", saved.c_str(), 1);
  else unsetenv("SDL_AUDIODRIVER");
}

}  // namespace
