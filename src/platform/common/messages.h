// The parts of the window system both backends share: the thread's message queue,
// the registered window classes, key translation and the quit request that SIGINT,
// SIGTERM and SIGHUP leave behind. Internal to src/platform.
#pragma once

#include "platform/win32.h"

// Appends a message to the end of the queue.
void messages_post(const MSG& msg);
// The first message from first to last (both 0: any), removed when remove is set;
// false when there is none.
bool messages_peek(MSG* msg, bool remove, UINT first = 0, UINT last = 0);
// Whether a filter of PeekMessageA lets a message through.
inline bool messages_in_filter(UINT message, UINT first, UINT last) {
  return (first == 0 && last == 0) || (message >= first && message <= last);
}
void messages_clear();
// Posts the WM_QUIT that PostQuitMessage(exit_code) leaves, stamped with time.
void messages_post_quit(int exit_code, DWORD time);

// A copy of the class is kept; 0 when the class has no name or the name is taken.
ATOM messages_register_class(const WNDCLASSA* window_class);
// The registered class of that name (ASCII case-insensitive), or null.
const WNDCLASSA* messages_find_class(const char* name);
void messages_clear_classes();

// SIGINT, SIGTERM and SIGHUP from then on only leave a quit request behind.
void messages_catch_signals();
// When a signal came since the request was last taken, msg becomes the WM_QUIT
// (code 0, stamped with time) that it stands for; take clears the request.
bool messages_signal_quit(MSG* msg, bool take, DWORD time);
void messages_forget_signals();
// The number of the last of those signals that came, 0 for none since the forgetting.
int messages_last_signal();

// Virtual key codes the backends know by name.
inline constexpr int kVkReturn = 0x0D;
inline constexpr int kVkSpace = 0x20;
