// The headless backend's window system: a scripted clock and ESC key, failure
// injection for the entry point, a message queue that records what is dispatched.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/host_clock.h"
#include "platform/backend.h"
#include "platform/common/messages.h"
#include "platform/virtual/virtual.h"

namespace {

// The clock moves by being read, not by time passing: tick_reads is the index of the next read,
// last_tick the value the latest one gave. Message times, the ESC test and the host clock take
// last_tick, so none of them advances the clock.
std::uint32_t clock_start = 0;
std::uint32_t clock_fps = 60;
std::uint64_t tick_reads = 0;
// Atomic because the audio library may read the host clock from its own thread.
std::atomic<std::uint32_t> last_tick{0};

bool esc_scripted = false;
std::uint32_t esc_from = 0;

bool fail_register = false;
bool fail_create = false;

// The one window: its handle is the address of this byte.
char window_object;
// Set together with window_procedure when the window is created; only virtual_reset() clears them,
// so there is one window per reset.
bool window_made = false;
WNDPROC window_procedure = nullptr;

std::vector<unsigned> dispatched;

void (*exit_callback)(unsigned, void*) = nullptr;
void* exit_user = nullptr;

HWND window_handle() { return reinterpret_cast<HWND>(&window_object); }

}  // namespace

// Also clears what is kept outside this file: the message queue, window classes, caught signals,
// the display and the load hook.
void virtual_reset() {
  clock_start = 0;
  clock_fps = 60;
  tick_reads = 0;
  last_tick = 0;
  esc_scripted = false;
  esc_from = 0;
  fail_register = false;
  fail_create = false;
  window_made = false;
  window_procedure = nullptr;
  dispatched.clear();
  exit_callback = nullptr;
  exit_user = nullptr;
  messages_clear();
  messages_clear_classes();
  messages_forget_signals();
  backend_display_reset();
  virtual_set_before_own_load(nullptr, nullptr);
}

void virtual_set_clock(std::uint32_t start, std::uint32_t fps) {
  clock_start = start;
  clock_fps = fps;
  tick_reads = 0;
  // Until the first read, the ESC test and message times then see zero elapsed ticks.
  last_tick = start;
}

std::uint64_t virtual_tick_reads() { return tick_reads; }
std::uint32_t virtual_last_tick() { return last_tick; }

// Only the index moves. last_tick keeps its value until the next GetTickCount().
void virtual_skip_reads(std::uint64_t reads) {
  if (reads > tick_reads) tick_reads = reads;
}

// At start 1000 and 60 fps, reads 0 to 3 give 1000, 1016, 1033 and 1050: multiplying before
// dividing keeps rounding errors from adding up.
std::uint32_t virtual_tick_of_read(std::uint64_t read) {
  std::uint64_t elapsed = clock_fps ? read * 1000 / clock_fps : 0;
  return clock_start + static_cast<std::uint32_t>(elapsed);
}

void virtual_hold_esc_from(std::uint32_t tick) {
  esc_scripted = true;
  esc_from = tick;
}

void virtual_release_esc() { esc_scripted = false; }

int virtual_quit_signal() { return messages_last_signal(); }

void virtual_fail_register_class(bool fail) { fail_register = fail; }
void virtual_fail_create_window(bool fail) { fail_create = fail; }

void virtual_post_message(unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
  MSG msg{};
  // Before the window exists the handle is null; such a message is recorded when dispatched but
  // reaches no procedure.
  msg.hwnd = window_made ? window_handle() : nullptr;
  msg.message = message;
  msg.wParam = wparam;
  msg.lParam = lparam;
  msg.time = last_tick;
  messages_post(msg);
}

int virtual_dispatched_count() { return static_cast<int>(dispatched.size()); }

unsigned virtual_dispatched_message(int index) {
  if (index < 0 || index >= virtual_dispatched_count()) return WM_NULL;
  return dispatched[static_cast<std::size_t>(index)];
}

void virtual_set_exit_callback(void (*callback)(unsigned exit_code, void* user), void* user) {
  exit_callback = callback;
  exit_user = user;
}

// Touches only the atomic tick, since the caller may be on the audio library's thread.
int virtual_host_clock(std::uint32_t* now) {
  if (now) *now = last_tick;
  return 1;
}

// While a library loads, the environment offers it the clock; only the audio
// library takes it.
void backend_library_loading(bool loading) {
  if (!loading) {
    unsetenv(kAudioHostClockVariable);
    return;
  }
  char text[64];
  audio_host_clock_format(text, sizeof text, static_cast<long>(getpid()), virtual_host_clock);
  setenv(kAudioHostClockVariable, text, 1);
}

// The k-th read (k from 0) gives start + floor(k * 1000 / fps), wrapping at 2^32.
// At 0 fps the clock stands still.
DWORD WINAPI GetTickCount() {
  std::uint32_t tick = virtual_tick_of_read(tick_reads);
  ++tick_reads;
  last_tick = tick;
  return tick;
}

SHORT WINAPI GetAsyncKeyState(int virtual_key) {
  if (virtual_key != VK_ESCAPE || !esc_scripted) return 0;
  std::uint32_t now = last_tick;
  // Both sides are unsigned distances from the start, so the test holds across the wrap. With
  // start 0xFFFFFF00 and esc_from 0x10 the threshold is 272: tick 0xFFFFFFF0 (240 elapsed) is not
  // held, tick 0x20 (288 elapsed) is.
  bool held = now - clock_start >= esc_from - clock_start;
  return held ? static_cast<SHORT>(0x8000) : 0;
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* window_class) {
  // Comes before the injected failure, so it runs even when registration is made to fail.
  messages_catch_signals();
  if (fail_register) return 0;
  return messages_register_class(window_class);
}

HWND WINAPI CreateWindowExA(DWORD, LPCSTR class_name, LPCSTR, DWORD, int, int, int, int, HWND,
                            HMENU, HINSTANCE, void*) {
  if (fail_create || window_made) return nullptr;
  const WNDCLASSA* window_class = messages_find_class(class_name);
  if (!window_class) return nullptr;
  window_made = true;
  window_procedure = window_class->lpfnWndProc;
  return window_handle();
}

BOOL WINAPI PeekMessageA(MSG* msg, HWND, UINT first, UINT last, UINT remove) {
  if (!msg) return FALSE;
  bool take = (remove & PM_REMOVE) != 0;
  // A quit asked for by a signal is tried ahead of the queue, so waiting messages do not delay it.
  // A filter that excludes WM_QUIT leaves it for a later peek.
  if (messages_in_filter(WM_QUIT, first, last) && messages_signal_quit(msg, take, last_tick))
    return TRUE;
  return messages_peek(msg, take, first, last) ? TRUE : FALSE;
}

LRESULT WINAPI DispatchMessageA(const MSG* msg) {
  if (!msg) return 0;
  // Recorded before the handle is checked, so messages without a window count too.
  dispatched.push_back(msg->message);
  if (window_made && msg->hwnd == window_handle() && window_procedure) {
    return window_procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  }
  return 0;
}

void WINAPI PostQuitMessage(int exit_code) {
  messages_post_quit(exit_code, last_tick);
}

void WINAPI ExitProcess(UINT exit_code) {
  // The callback runs first, so the flush covers what it writes through stdio.
  if (exit_callback) exit_callback(exit_code, exit_user);
  std::fflush(nullptr);
  std::exit(static_cast<int>(exit_code));
}
