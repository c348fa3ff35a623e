// The built audio library, loaded straight with dlopen for tests of the library itself.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "support/fixtures.h"

class AudioLibrary {
 public:
  using InitFn = int (*)(std::int32_t device, std::uint32_t freq, std::uint32_t flags,
                         void* window);
  using VoidFn = int (*)();
  using CreateFn = std::uint32_t (*)(int mem, const void* file, std::uint32_t offset,
                                     std::uint32_t length, std::uint32_t flags);
  using QueryFn = std::uint32_t (*)(std::uint32_t handle);
  using PlayFn = int (*)(std::uint32_t handle, int flush, std::uint32_t flags);

  AudioLibrary() {
    handle_ = dlopen(audio_library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    bind(init, "BASS_Init");
    bind(start, "BASS_Start");
    bind(free, "BASS_Free");
    bind(create, "BASS_StreamCreateFile");
    bind(length, "BASS_StreamGetLength");
    bind(position, "BASS_ChannelGetPosition");
    bind(play, "BASS_StreamPlay");
    bind(active, "BASS_ChannelIsActive");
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

  InitFn init = nullptr;
  VoidFn start = nullptr;
  VoidFn free = nullptr;
  CreateFn create = nullptr;
  QueryFn length = nullptr;
  QueryFn position = nullptr;
  PlayFn play = nullptr;
  QueryFn active = nullptr;

 private:
  template <typename Fn>
  void bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(handle_, name));
    if (!fn) throw std::runtime_error(std::string("missing ") + name);
  }
  void* handle_ = nullptr;
};
