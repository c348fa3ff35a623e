// A stand-in audio library: every entry point hands its name and arguments to the
// test program's audio_stub_call and returns what that says. Loading and unloading
// are reported the same way, so a test sees the whole order of events.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define AUDIO_API __attribute__((visibility("default")))
#include "audio/entry_points.h"

namespace {

using StubCall = std::uint32_t (*)(const char* name, std::uintptr_t a0, std::uintptr_t a1,
                                   std::uintptr_t a2, std::uintptr_t a3, std::uintptr_t a4);

std::uint32_t forward(const char* name, std::uintptr_t a0 = 0, std::uintptr_t a1 = 0,
                      std::uintptr_t a2 = 0, std::uintptr_t a3 = 0, std::uintptr_t a4 = 0) {
  // The test program names its audio_stub_call in the environment (its address in
  // hex), so the stand-in looks up no symbol of the program's.
  const char* text = std::getenv("AUDIO_STUB_CALL");
  std::uintptr_t address = 0;
  if (!text || std::sscanf(text, "%" SCNxPTR, &address) != 1 || address == 0) return 0;
  return reinterpret_cast<StubCall>(address)(name, a0, a1, a2, a3, a4);
}

__attribute__((constructor)) void stub_loaded() { forward("load"); }
__attribute__((destructor)) void stub_unloaded() { forward("unload"); }

// Numbers as their value (negative ones sign-extended), pointers as their address.
std::uintptr_t arg(std::int32_t value) { return static_cast<std::uintptr_t>(value); }
std::uintptr_t arg(std::uint32_t value) { return value; }
std::uintptr_t arg(const void* value) { return reinterpret_cast<std::uintptr_t>(value); }

// forward_as("BASS_Init")(device, freq, flags, window): the entry point's own
// arguments, in order, after its name.
struct Forward {
  const char* name;
  template <typename... Args>
  std::uint32_t operator()(Args... args) const {
    return forward(name, arg(args)...);
  }
};
Forward forward_as(const char* name) { return Forward{name}; }

}  // namespace

// Each entry point hands on its name and arguments. A stand-in that leaves one out
// is built with that name defined to another (tests/stubs/CMakeLists.txt): the
// function is still there, but not under the name the music module asks for.
#define STUB_ENTRY_(name, result, parameters, arguments) \
  result AUDIO_CALL name parameters { return static_cast<result>(forward_as(#name) arguments); }
AUDIO_ENTRY_POINTS(STUB_ENTRY_)
