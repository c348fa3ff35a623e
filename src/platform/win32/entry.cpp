// The Windows program's start: hands over to the core's WinMain, and gives the
// start-up's failure line a place to be seen. With a standard error (a console or
// a redirect) the line goes there as it does on Linux. Started from Explorer the
// process has none: standard error then goes to a temporary file, and whatever it
// holds when the process ends is shown in a message box first.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "show/frame.h"

namespace {

HANDLE captured = INVALID_HANDLE_VALUE;

bool has_standard_error() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(handle) == FILE_TYPE_UNKNOWN) return false;
  return _fileno(stderr) >= 0 && _get_osfhandle(_fileno(stderr)) != -1 &&
         _get_osfhandle(_fileno(stderr)) != -2;
}

void capture_standard_error() {
  char folder[MAX_PATH + 1];
  char path[MAX_PATH + 1];
  DWORD length = GetTempPathA(sizeof folder, folder);
  if (length == 0 || length > MAX_PATH || GetTempFileNameA(folder, "shw", 0, path) == 0) return;
  captured = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (captured == INVALID_HANDLE_VALUE) return;
  HANDLE writer = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), captured, GetCurrentProcess(), &writer, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_WRONLY | _O_BINARY);
  if (fd < 0) return;
  if (_fileno(stderr) < 0 || _dup2(fd, _fileno(stderr)) != 0) {
    // stderr of a GUI program may have no descriptor at all: open it on the file.
    if (!freopen("NUL", "w", stderr) || _dup2(fd, _fileno(stderr)) != 0) return;
  }
  _close(fd);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
}

// What standard error took, without the show's "show: " in front, for the box.
void show_captured() {
  if (captured == INVALID_HANDLE_VALUE) return;
  std::fflush(stderr);
  char text[2048];
  DWORD got = 0;
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(captured, start, nullptr, FILE_BEGIN) ||
      !ReadFile(captured, text, sizeof text - 1, &got, nullptr) || got == 0)
    return;
  text[got] = '\0';
  const char* message = std::strncmp(text, "show: ", 6) == 0 ? text + 6 : text;
  MessageBoxA(nullptr, message, kWindowTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

using ExitProcessFn = void(WINAPI*)(UINT);

// Every way the show ends goes through ExitProcess (the pump, the JPEG error path).
[[noreturn]] void WINAPI exit_with_report(UINT code) {
  show_captured();
  auto real = reinterpret_cast<ExitProcessFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "ExitProcess")));
  real(code);
  for (;;) TerminateProcess(GetCurrentProcess(), code);
}

}  // namespace

// The core's calls of ExitProcess go through this import slot; the program's own
// definition comes before the system library's.
extern "C" {
ExitProcessFn __imp_ExitProcess = exit_with_report;
}

int main() {
  if (!has_standard_error()) capture_standard_error();
  // The command line after the program's name, which nothing in the show reads.
  char* line = GetCommandLineA();
  bool quoted = false;
  for (; *line && (quoted || (*line != ' ' && *line != '\t')); ++line)
    if (*line == '"') quoted = !quoted;
  while (*line == ' ' || *line == '\t') ++line;
  return WinMain(GetModuleHandleA(nullptr), nullptr, line, SW_SHOWDEFAULT);
}
