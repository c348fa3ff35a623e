// A stand-in audio library: every entry point hands its name and arguments to the
// test program's audio_stub_call and returns what that says. Loading and unloading
// are reported the same way, so a test sees the whole order of events.
#include <dlfcn.h>

#include <cstdint>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using StubCall = std::uint32_t (*)(const char* name, std::uintptr_t a0, std::uintptr_t a1,
                                   std::uintptr_t a2, std::uintptr_t a3, std::uintptr_t a4);

std::uint32_t forward(const char* name, std::uintptr_t a0 = 0, std::uintptr_t a1 = 0,
                      std::uintptr_t a2 = 0, std::uintptr_t a3 = 0, std::uintptr_t a4 = 0) {
  auto call = reinterpret_cast<StubCall>(dlsym(RTLD_DEFAULT, "audio_stub_call"));
  return call ? call(name, a0, a1, a2, a3, a4) : 0;
}

__attribute__((constructor)) void stub_loaded() { forward("load"); }
__attribute__((destructor)) void stub_unloaded() { forward("unload"); }

std::uintptr_t arg(std::int64_t value) { return static_cast<std::uintptr_t>(value); }

}  // namespace

#ifndef STUB_WITHOUT_BASS_Init
STUB_EXPORT int BASS_Init(std::int32_t device, std::uint32_t freq, std::uint32_t flags,
                          void* window) {
  return static_cast<int>(forward("BASS_Init", arg(device), freq, flags,
                                  reinterpret_cast<std::uintptr_t>(window)));
}
#endif

#ifndef STUB_WITHOUT_BASS_Start
STUB_EXPORT int BASS_Start() { return static_cast<int>(forward("BASS_Start")); }
#endif

#ifndef STUB_WITHOUT_BASS_Free
STUB_EXPORT int BASS_Free() { return static_cast<int>(forward("BASS_Free")); }
#endif

#ifndef STUB_WITHOUT_BASS_StreamCreateFile
STUB_EXPORT std::uint32_t BASS_StreamCreateFile(int mem, const void* file, std::uint32_t offset,
                                                std::uint32_t length, std::uint32_t flags) {
  return forward("BASS_StreamCreateFile", arg(mem), reinterpret_cast<std::uintptr_t>(file),
                 offset, length, flags);
}
#endif

#ifndef STUB_WITHOUT_BASS_StreamGetLength
STUB_EXPORT std::uint32_t BASS_StreamGetLength(std::uint32_t handle) {
  return forward("BASS_StreamGetLength", handle);
}
#endif

#ifndef STUB_WITHOUT_BASS_ChannelGetPosition
STUB_EXPORT std::uint32_t BASS_ChannelGetPosition(std::uint32_t handle) {
  return forward("BASS_ChannelGetPosition", handle);
}
#endif

#ifndef STUB_WITHOUT_BASS_StreamPlay
STUB_EXPORT int BASS_StreamPlay(std::uint32_t handle, int flush, std::uint32_t flags) {
  return static_cast<int>(forward("BASS_StreamPlay", handle, arg(flush), flags));
}
#endif

#ifndef STUB_WITHOUT_BASS_ChannelIsActive
STUB_EXPORT std::uint32_t BASS_ChannelIsActive(std::uint32_t handle) {
  return forward("BASS_ChannelIsActive", handle);
}
#endif
