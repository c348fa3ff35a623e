// The idle peeks of show.exe's entry (platform/idle.h), under Wine: a message and a
// key are still taken within a few peeks, a filtered peek is never left out, and the
// tick moves as often as it does with a real peek every millisecond.
#include "platform/idle.h"

#include <gtest/gtest.h>

namespace {

constexpr UINT kMessage = WM_APP + 1;

// Peeks of the whole queue until one finds nothing: the peeks are quiet from then on.
void go_quiet() {
  MSG msg;
  for (int i = 0; i < 1000 && idle_peek(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
  }
}

// The pump's peek of the whole queue, up to `calls` times, until it takes a message:
// how many calls that took, or 0 if none did.
int calls_to_take(int calls, UINT expected) {
  MSG msg;
  for (int i = 1; i <= calls; ++i)
    if (idle_peek(&msg, nullptr, 0, 0, PM_REMOVE)) return msg.message == expected ? i : -i;
  return 0;
}

void post(UINT message) { ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), message, 0, 0)); }

}  // namespace

TEST(IdlePeek, QuietPeeksStillTakeAMessageSoon) {
  go_quiet();
  post(kMessage);
  int calls = calls_to_take(50, kMessage);
  EXPECT_GT(calls, 0) << "the message was not taken in 50 peeks";
}

TEST(IdlePeek, AFoundMessageMakesTheNextPeekReal) {
  go_quiet();
  post(kMessage);
  post(kMessage + 1);
  ASSERT_GT(calls_to_take(50, kMessage), 0);
  EXPECT_EQ(calls_to_take(1, kMessage + 1), 1);
}

TEST(IdlePeek, AFilteredPeekIsNeverLeftOut) {
  // As the start-up looks for a quit: in the range, not removed.
  go_quiet();
  post(kMessage);
  MSG msg;
  EXPECT_TRUE(idle_peek(&msg, nullptr, kMessage, kMessage, PM_NOREMOVE));
  go_quiet();
}

TEST(IdlePeek, QuietPeeksStillReadAKeySoon) {
  go_quiet();
  keybd_event(VK_ESCAPE, 0, 0, 0);
  bool down = false;
  MSG msg;
  // As the pump does: the key, then the queue.
  for (int i = 0; i < 50 && !down; ++i) {
    down = (idle_key_state(VK_ESCAPE) & 0x8000) != 0;
    while (idle_peek(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  keybd_event(VK_ESCAPE, 0, KEYEVENTF_KEYUP, 0);
  go_quiet();
  EXPECT_TRUE(down) << "ESC held down was not read in 50 peeks";
}

// Under Wine the tick moves only when Wine's server wakes: the quiet peeks, which
// call it less often, must keep it moving as a real peek each millisecond does. On
// Windows both move with the clock interrupt.
TEST(IdlePeek, QuietPeeksKeepTheTickMoving) {
  auto real = reinterpret_cast<BOOL(WINAPI*)(MSG*, HWND, UINT, UINT, UINT)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "PeekMessageA")));
  constexpr int kCalls = 300;
  MSG msg;
  auto moves = [&](bool idle) {
    int moved = 0;
    DWORD tick = GetTickCount();
    for (int i = 0; i < kCalls; ++i) {
      if (idle ? idle_peek(&msg, nullptr, 0, 0, PM_REMOVE) : real(&msg, nullptr, 0, 0, PM_REMOVE))
        continue;
      if (!idle) Sleep(1);
      DWORD now = GetTickCount();
      moved += now != tick;
      tick = now;
    }
    return moved;
  };
  int real_moves = moves(false);
  go_quiet();
  int idle_moves = moves(true);
  EXPECT_GE(idle_moves * 2, real_moves) << "the tick moved " << idle_moves << " times in "
                                        << kCalls << " quiet peeks, " << real_moves
                                        << " with real ones";
}
