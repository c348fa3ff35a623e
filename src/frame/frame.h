// The program's frame: its one window, the message pump and the exit hook.
#pragma once

#include "platform/win32.h"

// The title serves as the window class name and as the caption.
inline constexpr const char* kWindowTitle = "Lumivarna#26 Ordavent - [ESC] to quit";

extern HWND main_window;

// Run by the pump right before it ends the process; set by the show.
using ExitHookRoutine = void (*)();
extern ExitHookRoutine ExitHook;

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show_command);

// Returns the tick sampled at the start of the call; on the quit message it runs
// the ExitHook and ends the process with the code the message carries.
DWORD pump_messages();

// Defined by the show (src/show/show.cpp); tests of the frame link their own.
void run_show();
