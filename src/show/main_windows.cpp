// The Windows program's start: refuses a second show in the same folder, hands over
// to the core's WinMain, keeps the quit message's queue order, ends the show when its
// window is closed, idles on a still screen, paces the presents to the display, and gives the start-up's failure line a place to be seen.
// With a standard error (a console or a redirect) the line goes there as it does on
// Linux. Started from Explorer the process has none: standard error then goes to a
// temporary file, and whatever it holds when the process ends is shown in a
// message box first.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <mmsystem.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>

#include "base/reason.h"
#include "frame/frame.h"
#include "platform/idle.h"
#include "platform/instance.h"
#include "platform/pacing.h"

// The loader's own lookup, for the one the core's GetProcAddress slot takes.
extern "C" NTSTATUS NTAPI LdrGetProcedureAddress(HMODULE module, ANSI_STRING* name,
                                                 ULONG ordinal, void** procedure);

namespace {

char captured_path[MAX_PATH + 1];  // empty: standard error is the process's own

bool has_standard_error() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(handle) == FILE_TYPE_UNKNOWN) return false;
  return _fileno(stderr) >= 0 && _get_osfhandle(_fileno(stderr)) >= 0;
}

void capture_standard_error() {
  char folder[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof folder, folder);
  if (length == 0 || length > MAX_PATH || GetTempFileNameA(folder, "shw", 0, captured_path) == 0) {
    captured_path[0] = '\0';
    return;
  }
  // A GUI program's stderr is no open stream, which freopen refuses: the file goes
  // onto descriptor 2 and a stream opened there takes stderr's place.
  int fd = _open(captured_path, _O_WRONLY | _O_TRUNC | _O_BINARY);
  std::FILE* stream = nullptr;
  if (fd >= 0 && (fd == 2 || (_dup2(fd, 2) == 0 && _close(fd) == 0))) stream = _fdopen(2, "wb");
  if (!stream) {
    if (fd >= 0) _close(fd == 2 ? 2 : fd);
    DeleteFileA(captured_path);
    captured_path[0] = '\0';
    return;
  }
  *stderr = *stream;
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// What standard error took, without the show's "show: " in front, for the box.
void show_captured() {
  if (captured_path[0] == '\0') return;
  std::fclose(stderr);
  char text[2048];
  std::size_t got = 0;
  if (std::FILE* file = std::fopen(captured_path, "rb")) {
    got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
  }
  DeleteFileA(captured_path);
  captured_path[0] = '\0';
  if (got == 0) return;
  text[got] = '\0';
  const char* message = std::strncmp(text, "show: ", 6) == 0 ? text + 6 : text;
  MessageBoxA(nullptr, message, "Results show", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

using ExitProcessFn = void(WINAPI*)(UINT);

// Every way the show ends goes through ExitProcess (the pump, the JPEG error path).
// By then the exit hook has given back all the show took (screen mode, sound, its
// library and file), so the process ends at once: the libraries' own teardown at
// exit (the display driver's, the GL's threads) crashed now and then under Wine after
// ESC, ending a clean show with a crash's status.
[[noreturn]] void WINAPI exit_with_report(UINT code) {
  show_captured();
  std::fflush(nullptr);
  for (;;) TerminateProcess(GetCurrentProcess(), code);
}

using PostQuitMessageFn = void(WINAPI*)(int);

// The show relies on quit messages being taken in the order they were posted, as
// in a queue: a failed start-up posts its code 1 ahead of the entry point's 0.
// Windows keeps only the code of the latest call, so the first one stands here.
void WINAPI post_first_quit(int code) {
  static bool posted = false;
  if (posted) return;
  posted = true;
  auto real = reinterpret_cast<PostQuitMessageFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "PostQuitMessage")));
  real(code);
}

using WindowProcedureFn = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);

WindowProcedureFn system_window_procedure() {
  static auto real = reinterpret_cast<WindowProcedureFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "DefWindowProcA")));
  return real;
}

// The show's window has the default procedure, and by default closing a window
// (Alt+F4, the close button, WM_CLOSE from elsewhere) destroys it while the process
// goes on unseen. Here a close asks the show to end, as ESC does; the window stays
// until the shutdown has given the screen back.
LRESULT WINAPI window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE) {
    PostQuitMessage(0);
    return 0;
  }
  return system_window_procedure()(window, message, wparam, lparam);
}

using PeekMessageFn = BOOL(WINAPI*)(MSG*, HWND, UINT, UINT, UINT);
using GetAsyncKeyStateFn = SHORT(WINAPI*)(int);

using GetProcAddressFn = FARPROC(WINAPI*)(HMODULE, LPCSTR);

// The core finds DirectDrawCreate in ddraw.dll by name; it gets the one that paces the
// presents to the display (platform/pacing.h). Every other name is looked up as
// GetProcAddress does, by the loader, since this takes GetProcAddress's own slot.
FARPROC WINAPI find_procedure(HMODULE module, LPCSTR name) {
  if (!module) module = GetModuleHandleA(nullptr);
  void* found = nullptr;
  NTSTATUS status;
  bool by_name = !IS_INTRESOURCE(name);
  if (by_name) {
    ANSI_STRING text;
    RtlInitAnsiString(&text, name);
    status = LdrGetProcedureAddress(module, &text, 0, &found);
  } else {
    status = LdrGetProcedureAddress(module, nullptr, LOWORD(reinterpret_cast<ULONG_PTR>(name)),
                                    &found);
  }
  if (status < 0 || !found) {
    SetLastError(RtlNtStatusToDosError(status));
    return nullptr;
  }
  if (by_name && std::strcmp(name, "DirectDrawCreate") == 0)
    found = reinterpret_cast<void*>(pacing_wrap_create(reinterpret_cast<LPDIRECTDRAWCREATE>(found)));
  return reinterpret_cast<FARPROC>(found);
}

}  // namespace

// The core's calls of these go through their import slots (the window class takes
// its procedure from DefWindowProcA's); the program's own definitions come before
// the system libraries'.
extern "C" {
ExitProcessFn __imp_ExitProcess = exit_with_report;
PostQuitMessageFn __imp_PostQuitMessage = post_first_quit;
WindowProcedureFn __imp_DefWindowProcA = window_procedure;
PeekMessageFn __imp_PeekMessageA = idle_peek;
GetAsyncKeyStateFn __imp_GetAsyncKeyState = idle_key_state;
GetProcAddressFn __imp_GetProcAddress = find_procedure;
}

int main() {
  if (!has_standard_error()) capture_standard_error();
  // For the show's life (the system gives it back when the process ends).
  timeBeginPeriod(1);
  // Before the window and the screen: the show already running here keeps both.
  if (!instance_claim_folder()) {
    std::fprintf(stderr, "show: cannot start: %s\n", reason_get());
    ExitProcess(1);
  }
  // The command line after the program's name, which nothing in the show reads.
  char* line = GetCommandLineA();
  bool quoted = false;
  for (; *line && (quoted || (*line != ' ' && *line != '\t')); ++line)
    if (*line == '"') quoted = !quoted;
  while (*line == ' ' || *line == '\t') ++line;
  return WinMain(GetModuleHandleA(nullptr), nullptr, line, SW_SHOWDEFAULT);
}
