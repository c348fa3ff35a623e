// The entry point, the program's one window and the message pump.
#include "frame/frame.h"

#include <cstdio>

#include "base/reason.h"

HWND main_window = nullptr;
ExitHookRoutine ExitHook = nullptr;

namespace {

// The platform's reason where it gave one, else what the entry point saw.
int window_failed(const char* fallback) {
  const char* why = reason_get();
  std::fprintf(stderr, "show: cannot open the display: %s\n", why[0] != '\0' ? why : fallback);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Every message gets the default handling: the program has no procedure of its own.
  WNDCLASSA window_class{};
  window_class.style = 0;
  window_class.lpfnWndProc = DefWindowProcA;
  window_class.lpszClassName = kWindowTitle;
  // Without its window there is no show: say why and fail, like any other start-up step.
  reason_clear();
  if (RegisterClassA(&window_class) == 0) {
    return window_failed("the window class could not be registered");
  }
  main_window = CreateWindowExA(0, kWindowTitle, kWindowTitle, WS_VISIBLE, 48, 48, 320, 240,
                                nullptr, nullptr, nullptr, nullptr);
  if (!main_window) return window_failed("the window could not be made");

  // While the show runs, the process ends inside the pump; run_show comes back only
  // when the start-up failed (it may have posted its own quit message already).
  run_show();
  PostQuitMessage(0);
  for (;;) pump_messages();
}

DWORD pump_messages() {
  // Sampled before the queue is drained: time spent dispatching counts towards the next frame.
  DWORD tick = GetTickCount();
  if (GetAsyncKeyState(VK_ESCAPE) & 0x8000) PostQuitMessage(0);
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    if (msg.message == WM_QUIT) {
      if (ExitHook) ExitHook();
      ExitProcess(static_cast<UINT>(msg.wParam));
    }
  }
  return tick;
}
