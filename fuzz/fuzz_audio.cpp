// The audio library on a fuzzed tune: BASS_StreamCreateFile from memory (which
// scans the block's frames to measure it), its length, and playback to the end on
// a host clock that this target drives, so nothing waits on a real device.
#include <cstring>

#include "audio/entry_points.h"
#include "device.h"
#include "fuzz_common.h"

namespace {
std::uint32_t host_now = 0;

int fuzz_clock(std::uint32_t* now) {
  *now = host_now;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  audio_clock_hand_over(fuzz_clock);  // built with the library's sources, so no loader hands it over
  if (!BASS_Init(-1, 44100, 0, nullptr)) fuzz::fail("BASS_Init failed on the host clock");
  // The library plays from the caller's block: a copy of exactly the input's size,
  // so ASan sees any read past it.
  auto* block = static_cast<std::uint8_t*>(std::malloc(size));
  std::memcpy(block, data, size);
  host_now = 0xFFFFF000u;  // playback spans the clock's wrap
  const std::uint32_t handle =
      BASS_StreamCreateFile(1, block, 0, static_cast<std::uint32_t>(size), 0);
  if (handle) {
    const std::uint32_t length = BASS_StreamGetLength(handle);
    if (length == 0 || length == 0xFFFFFFFFu) fuzz::fail("a stream without a length");
    BASS_StreamPlay(handle, 0, 0);
    std::uint32_t last = 0;
    // Up to a day of show time in growing steps; a stream must end inside it.
    for (std::uint32_t step = 1; BASS_ChannelIsActive(handle); step *= 2) {
      if (step > (1u << 27)) fuzz::fail("the stream never ends");
      host_now += step;
      const std::uint32_t position = BASS_ChannelGetPosition(handle);
      if (position < last || position > length) fuzz::fail("position out of order or past the end");
      last = position;
    }
    if (BASS_ChannelGetPosition(handle) != length) fuzz::fail("an ended stream not at its length");
  }
  BASS_Free();
  std::free(block);
  return 0;
}
