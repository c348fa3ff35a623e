// The built audio library, loaded straight with dlopen for tests of the library itself.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "audio/entry_points.h"
#include "support/fixtures.h"

class AudioLibrary {
 public:
  AudioLibrary() {
    handle_ = dlopen(audio_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    const char* missing = audio_bind(entries_, [this](const char* name) { return dlsym(handle_, name); });
    if (missing) throw std::runtime_error(std::string("missing ") + missing);
  }
  ~AudioLibrary() {
    free();
    dlclose(handle_);
  }
  AudioLibrary(const AudioLibrary&) = delete;
  AudioLibrary& operator=(const AudioLibrary&) = delete;

  // A stream over the block, from memory, as the music module asks for one.
  std::uint32_t create_from(const Bytes& block, std::uint32_t offset = 0) const {
    return create(1, block.data(), offset, static_cast<std::uint32_t>(block.size() - offset), 0);
  }

 private:
  void* handle_ = nullptr;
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
