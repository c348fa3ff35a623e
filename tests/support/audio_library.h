// The built audio library, loaded by the platform's loader (LoadLibraryA), as the
// music module loads it: on the virtual backend the library then takes the host's
// clock as it loads, on the SDL backend it opens a device.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "audio/entry_points.h"
#include "platform/win32.h"
#include "support/fixtures.h"

class AudioLibrary {
 public:
  explicit AudioLibrary(const std::string& path = audio_library_path()) {
    handle_ = LoadLibraryA(path.c_str());
    if (!handle_) throw std::runtime_error("cannot load " + path);
    const char* missing =
        audio_bind(entries_, [this](const char* name) { return GetProcAddress(handle_, name); });
    if (missing) throw std::runtime_error(std::string("missing ") + missing);
  }
  ~AudioLibrary() {
    free();
    FreeLibrary(handle_);
  }
  AudioLibrary(const AudioLibrary&) = delete;
  AudioLibrary& operator=(const AudioLibrary&) = delete;

  const AudioEntryPoints& entries() const { return entries_; }

  // A stream over the block, from memory, as the music module asks for one.
  std::uint32_t create_from(const Bytes& block, std::uint32_t offset = 0) const {
    return create(1, block.data(), offset, static_cast<std::uint32_t>(block.size() - offset), 0);
  }

 private:
  HMODULE handle_ = nullptr;
  AudioEntryPoints entries_;

 public:
  // Short names for the tests.
  decltype(entries_.BASS_Init)& init = entries_.BASS_Init;
  decltype(entries_.BASS_Start)& start = entries_.BASS_Start;
  decltype(entries_.BASS_Free)& free = entries_.BASS_Free;
  decltype(entries_.BASS_StreamCreateFile)& create = entries_.BASS_StreamCreateFile;
  decltype(entries_.BASS_StreamGetLength)& length = entries_.BASS_StreamGetLength;
  decltype(entries_.BASS_ChannelGetPosition)& position = entries_.BASS_ChannelGetPosition;
  decltype(entries_.BASS_StreamPlay)& play = entries_.BASS_StreamPlay;
  decltype(entries_.BASS_ChannelIsActive)& active = entries_.BASS_ChannelIsActive;
};
