// The window, input, clock and library operations the show is written against.
// On Linux and in the browser they are ours (src/platform/sdl, src/platform/virtual and
// src/platform/web implement them);
// on Windows they are the system's own, and src/platform/windows adds the file
// operations of files.h.
#pragma once

#ifdef _WIN32
#include <windows.h>

// What a user without a sound output can do about it.
inline constexpr const char* kNoAudioHint = "turn on a sound output in Windows' sound settings";
#else

#ifdef __EMSCRIPTEN__
inline constexpr const char* kNoAudioHint = "this browser offers no Web Audio";
#else
inline constexpr const char* kNoAudioHint = "SDL_AUDIODRIVER=dummy runs the show silently";
#endif

#include <cstdint>

#define WINAPI
#define CALLBACK

using BOOL = int;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using SHORT = std::int16_t;
using ATOM = std::uint16_t;
using HRESULT = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LPSTR = char*;
using LPCSTR = const char*;

// Never defined: they only make each handle a pointer type of its own, so the compiler rejects an
// HWND where an HICON is due. A backend may use any unique address as a handle, and nothing can
// look inside it.
struct HWND__;
struct HINSTANCE__;
struct HICON__;
struct HCURSOR__;
struct HBRUSH__;
struct HMENU__;
using HWND = HWND__*;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE__*;
using HICON = HICON__*;
using HCURSOR = HCURSOR__*;
using HBRUSH = HBRUSH__*;
using HMENU = HMENU__*;
using HANDLE = void*;

using WNDPROC = LRESULT (CALLBACK*)(HWND, UINT, WPARAM, LPARAM);
using FARPROC = void (WINAPI*)();

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

// These constants carry the system's own values, so code built against either branch sees the same
// numbers.
constexpr DWORD WS_VISIBLE = 0x10000000;
// Zero, so it cannot be tested as a bit: test PM_REMOVE instead.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_MOUSEMOVE = 0x0200;

constexpr int VK_ESCAPE = 0x1B;

// LONG is 32 bits here even where the compiler's long is 64, which keeps the system's layout.
struct POINT {
  LONG x;
  LONG y;
};

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// time is on the GetTickCount() scale and wraps with it.
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

// Registering a class must come before creating a window of it, which looks the class up by name.
struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};

// Returns 0 on failure.
ATOM WINAPI RegisterClassA(const WNDCLASSA* window_class);
HWND WINAPI CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu,
                            HINSTANCE instance, void* param);
LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Returns at once, with FALSE when nothing matches. A filter of 0 and 0 admits every message.
BOOL WINAPI PeekMessageA(MSG* msg, HWND window, UINT filter_min, UINT filter_max, UINT remove);
BOOL WINAPI TranslateMessage(const MSG* msg);
LRESULT WINAPI DispatchMessageA(const MSG* msg);
void WINAPI PostQuitMessage(int exit_code);
// The top bit means the key is down, which makes the SHORT negative: 0x8000 reads as -32768.
SHORT WINAPI GetAsyncKeyState(int virtual_key);
// Wraps at 2^32 milliseconds, about 49.7 days, so compare times by unsigned difference.
DWORD WINAPI GetTickCount();
// An implementation must not return: callers are compiled as if nothing follows the call.
[[noreturn]] void WINAPI ExitProcess(UINT exit_code);
// Returns the new display counter; the cursor shows while it is at least 0.
int WINAPI ShowCursor(BOOL show);
HMODULE WINAPI LoadLibraryA(LPCSTR file_name);
// Cast the result back to the function's real type before calling it; null means the name was not
// found.
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name);
BOOL WINAPI FreeLibrary(HMODULE module);

#endif
