// The Windows show on a still screen: the core's loops peek at the message queue
// without end, and every peek that finds nothing must cost next to nothing. Windows
// only: the entry point gives the core these in place of user32.dll's PeekMessageA and
// GetAsyncKeyState. Nothing the show does changes: a message (a close, the quit of
// ESC) is taken within a few milliseconds, and GetTickCount keeps moving by 1 ms.
#pragma once

#include <windows.h>

// PeekMessageA; one that finds nothing sleeps a millisecond before it returns. While
// peeks of the whole queue keep coming up empty, only one every few milliseconds looks
// at it.
BOOL WINAPI idle_peek(MSG* msg, HWND window, UINT first, UINT last, UINT remove);

// GetAsyncKeyState; between the quiet peeks a key reads as up.
SHORT WINAPI idle_key_state(int key);
