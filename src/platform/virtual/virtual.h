// Control of the headless backend: a scripted clock and ESC key, failure
// injection, a configurable display device and the sink that receives every
// presented frame. Tests and show-render set it up before they call the core.
#pragma once

#include <cstdint>

// Back to the defaults: clock start 0 at 60 fps, ESC never held, nothing fails,
// a display that accepts every depth with the standard masks, no sink, empty queue,
// no hook before a load.
void virtual_reset();

// The k-th read of the tick (k from 0) returns start + floor(k * 1000 / fps).
void virtual_set_clock(std::uint32_t start, std::uint32_t fps);
// How many times the tick has been read, and the value the last read returned
// (the start value before the first read).
std::uint64_t virtual_tick_reads();
std::uint32_t virtual_last_tick();
// The clock as if it had been read `reads` times in all: the next read returns
// start + floor(reads * 1000 / fps). Never backwards (fewer reads than made do nothing).
// show-render's main process passes over frames that no output of its own takes.
void virtual_skip_reads(std::uint64_t reads);
// The value the read with that index (from 0) returns.
std::uint32_t virtual_tick_of_read(std::uint64_t read);

// ESC counts as held while the elapsed ticks since the clock's start, at the last
// read, are at least (tick - start) modulo 2^32. virtual_release_esc() forgets it.
void virtual_hold_esc_from(std::uint32_t tick);
void virtual_release_esc();

// The signal (SIGINT, SIGTERM) that last asked the program to quit since the reset,
// 0 for none: show-render tells an interrupted run from one that ended with ESC.
int virtual_quit_signal();

// Failure injection for the entry point.
void virtual_fail_register_class(bool fail);
void virtual_fail_create_window(bool fail);

// Called with the path of a file the program wrote for itself just before it loads
// that file as a library (for tests: a swap of the file, a signal). Null: none.
void virtual_set_before_own_load(void (*hook)(const char* path, void* user), void* user);

// Messages the test puts into the queue as if the window system had sent them.
void virtual_post_message(unsigned message, std::uintptr_t wparam, std::intptr_t lparam);
// Messages handed to DispatchMessageA so far, in order (message codes only).
int virtual_dispatched_count();
unsigned virtual_dispatched_message(int index);

// Called by ExitProcess with the exit code, right before the process ends
// (show-render finishes its output there).
void virtual_set_exit_callback(void (*callback)(unsigned exit_code, void* user), void* user);

// The display device behind LoadLibraryA("ddraw.dll").
struct VirtualSurfaceFormat {
  std::uint32_t flags;  // DDPF_ flags reported by GetPixelFormat
  std::uint32_t bits;   // dwRGBBitCount
  std::uint32_t red_mask, green_mask, blue_mask;
};

struct VirtualDisplayConfig {
  bool accept32 = true, accept24 = true, accept16 = true;
  // The format GetPixelFormat reports for each accepted depth.
  VirtualSurfaceFormat format32{0x40, 32, 0x00FF0000, 0x0000FF00, 0x000000FF};
  VirtualSurfaceFormat format24{0x40, 24, 0x00FF0000, 0x0000FF00, 0x000000FF};
  VirtualSurfaceFormat format16{0x40, 16, 0x0000F800, 0x000007E0, 0x0000001F};
  bool fail_create = false;            // DirectDrawCreate fails
  bool fail_cooperative_level = false; // SetCooperativeLevel fails
  bool fail_create_surface = false;
  bool fail_get_pixel_format = false;
  bool no_direct_draw_create = false;  // GetProcAddress(.., "DirectDrawCreate") gives null
  bool fail_load = false;              // LoadLibraryA("ddraw.dll") gives null
  long lock_fails_from = -1;           // Lock fails from this present (0-based) on; -1 never
  std::int32_t extra_pitch = 0;        // bytes added to each surface row
};
void virtual_set_display(const VirtualDisplayConfig& config);

// What the display device has been through, for tests of open and close.
struct VirtualDisplayStats {
  int devices_created, devices_released;
  int surfaces_created, surfaces_released;
  int cooperative_level_calls;
  std::uint32_t mode_bits;       // depth of the mode in force, 0 when none
  int mode_attempts[3];          // SetDisplayMode calls at 32, 24, 16 bits
  int locks, unlocks, failed_locks;
  int cursor_count;              // ShowCursor's display counter (starts at 0)
  bool library_loaded;           // the "ddraw.dll" handle is out and not freed
};
VirtualDisplayStats virtual_display_stats();

// A frame as Unlock hands it to the sink: the surface's bytes in its pixel format.
struct VirtualFrame {
  std::uint32_t index;  // 0, 1, 2, ... in order of presentation
  std::uint32_t tick;   // the value of the last tick read before the present
  std::uint32_t bits, red_mask, green_mask, blue_mask;
  std::int32_t width, height, pitch;
  const std::uint8_t* bytes;  // height rows of pitch bytes, valid during the call
};
void virtual_set_frame_sink(void (*sink)(const VirtualFrame& frame, void* user), void* user);
// Called at every Lock, before the caller writes into the surface: until then the bytes
// the sink got last are still in place. show-render converts a frame only once the next
// frame's tick (virtual_last_tick) says how many video frames show it.
void virtual_set_lock_hook(void (*hook)(void* user), void* user);

// The host clock handed to the audio library as the loader loads it
// (audio/host_clock.h): the tick that the last read returned; reading it does not
// advance it. Always 1.
int virtual_host_clock(std::uint32_t* now);
