// Measured under Wine 8 on a still screen (the pause, the closings, the wait for
// ESC), where the core's pump runs about 900 times a second: each empty peek was a
// request to Wine's server (get_message) and some reads of the X connection, nearly
// all the server's requests. Here only one peek every kQuietMs looks at the queue.
//
// But GetTickCount under Wine reads a page that its server refreshes only when it
// wakes (for a request from any program, else every 16 ms): those peeks were what
// moved the tick by 1 ms. So while peeks are left out, a periodic 1 ms timer that
// nobody waits for wakes the server as often on its own, with no call from the show.
// When the pump's calls come further apart than kQuietMs (the scroll's, one a frame)
// no peek is left out and the timer stops. On Windows the tick is the clock
// interrupt's and the timer costs nothing.
#include "platform/idle.h"

namespace {

using PeekMessageFn = BOOL(WINAPI*)(MSG*, HWND, UINT, UINT, UINT);
using GetAsyncKeyStateFn = SHORT(WINAPI*)(int);

constexpr DWORD kQuietMs = 8;  // the longest a message waits on a still screen: half a frame

HANDLE idle_timer = nullptr;
bool idle_timer_on = false;
bool idle_quiet = false;  // the last real peek of the whole queue found nothing
DWORD idle_quiet_since = 0;  // the tick of that peek
int idle_left_out = 0;       // peeks left out since then

// Only by name: the entry point takes these functions' own import slots.
template <typename Fn>
Fn idle_user32(const char* name) {
  return reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), name)));
}

// False when the timer cannot run: then every peek is real.
bool idle_timer_start() {
  if (idle_timer_on) return true;
  if (!idle_timer) idle_timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  LARGE_INTEGER due;
  due.QuadPart = -10000;  // 1 ms from now, in 100 ns units
  idle_timer_on = idle_timer && SetWaitableTimer(idle_timer, &due, 1, nullptr, nullptr, FALSE);
  return idle_timer_on;
}

void idle_timer_stop() {
  if (!idle_timer_on) return;
  CancelWaitableTimer(idle_timer);
  idle_timer_on = false;
}

bool idle_leaving_out() {
  return idle_quiet && GetTickCount() - idle_quiet_since < kQuietMs;
}

}  // namespace

BOOL WINAPI idle_peek(MSG* msg, HWND window, UINT first, UINT last, UINT remove) {
  static auto real = idle_user32<PeekMessageFn>("PeekMessageA");
  // A filtered peek (the start-up's look for a quit) is always real.
  bool whole_queue = !window && first == 0 && last == 0 && (remove & PM_REMOVE);
  if (whole_queue && idle_quiet) {
    if (idle_leaving_out() && idle_timer_start()) {
      ++idle_left_out;
      Sleep(1);
      return FALSE;
    }
    if (idle_left_out == 0) idle_timer_stop();
    idle_left_out = 0;
  }
  if (real(msg, window, first, last, remove)) {
    if (whole_queue) idle_quiet = false;
    return TRUE;
  }
  if (whole_queue) {
    idle_quiet = true;
    idle_quiet_since = GetTickCount();
  }
  // Sleep and not a wait for messages: under Wine that wait is one more request to
  // its server. timeBeginPeriod(1) makes this millisecond one.
  Sleep(1);
  return FALSE;
}

SHORT WINAPI idle_key_state(int key) {
  static auto real = idle_user32<GetAsyncKeyStateFn>("GetAsyncKeyState");
  // Under Wine the read also reads the X connection. The next real peek comes with a
  // real read, and takes the quit it leads to at once.
  if (idle_timer_on && idle_leaving_out()) return 0;
  return real(key);
}
