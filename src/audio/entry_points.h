// The audio library's eight entry points, written down once. The library defines
// them, the music module binds them by name, the tests' stand-ins and the fuzz
// target use them, `stuffpack check` looks for them and exports.map lists them: all
// from the list below, so a change here reaches every one of them.
//
// Every value is 32 bits wide but the window, which is a handle. Lengths and
// positions count bytes of decoded audio; 0xFFFFFFFF is the library's error value.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define AUDIO_CALL __stdcall
#else
#define AUDIO_CALL
#endif

// What the library puts in front of its definitions (visibility or dllexport).
#ifndef AUDIO_API
#define AUDIO_API
#endif

// X(name, result, parameters, arguments), in the order the music module binds them;
// arguments names the parameters again, for code that passes them on.
#define AUDIO_ENTRY_POINTS(X)                                                              \
  X(BASS_Init, std::int32_t,                                                               \
    (std::int32_t device, std::uint32_t freq, std::uint32_t flags, void* window),          \
    (device, freq, flags, window))                                                         \
  X(BASS_Start, std::int32_t, (), ())                                                      \
  X(BASS_Free, std::int32_t, (), ())                                                       \
  X(BASS_StreamCreateFile, std::uint32_t,                                                  \
    (std::int32_t mem, const void* file, std::uint32_t offset, std::uint32_t length,       \
     std::uint32_t flags),                                                                 \
    (mem, file, offset, length, flags))                                                    \
  X(BASS_StreamGetLength, std::uint32_t, (std::uint32_t handle), (handle))                 \
  X(BASS_ChannelGetPosition, std::uint32_t, (std::uint32_t handle), (handle))              \
  X(BASS_StreamPlay, std::int32_t,                                                         \
    (std::uint32_t handle, std::int32_t flush, std::uint32_t flags), (handle, flush, flags)) \
  X(BASS_ChannelIsActive, std::uint32_t, (std::uint32_t handle), (handle))

extern "C" {
#define AUDIO_DECLARE_(name, result, parameters, arguments) AUDIO_API result AUDIO_CALL name parameters;
AUDIO_ENTRY_POINTS(AUDIO_DECLARE_)
#undef AUDIO_DECLARE_
}

#define AUDIO_NAME_(name, result, parameters, arguments) #name,
inline constexpr const char* kAudioEntryNames[] = {AUDIO_ENTRY_POINTS(AUDIO_NAME_)};
#undef AUDIO_NAME_
inline constexpr std::size_t kAudioEntryCount = sizeof kAudioEntryNames / sizeof kAudioEntryNames[0];

// The entry points of one loaded library, each under its own name.
struct AudioEntryPoints {
#define AUDIO_MEMBER_(name, result, parameters, arguments) decltype(&::name) name = nullptr;
  AUDIO_ENTRY_POINTS(AUDIO_MEMBER_)
#undef AUDIO_MEMBER_
};

// Fills entries with lookup(name) (GetProcAddress or dlsym, bound to one library),
// in list order, stopping at the first name it does not find. Returns that name,
// or null when all eight are bound.
template <typename Lookup>
const char* audio_bind(AudioEntryPoints& entries, Lookup&& lookup) {
  // Through void(*)(): every function pointer type converts to it without a warning.
#define AUDIO_BIND_(name, result, parameters, arguments)                                              \
  entries.name = reinterpret_cast<decltype(entries.name)>(                                 \
      reinterpret_cast<void (*)()>(lookup(#name)));                                        \
  if (!entries.name) return #name;
  AUDIO_ENTRY_POINTS(AUDIO_BIND_)
#undef AUDIO_BIND_
  return nullptr;
}
