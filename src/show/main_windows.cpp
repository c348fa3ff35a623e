// The Windows program's start: hands over to the core's WinMain, keeps the quit
// message's queue order, and gives the start-up's failure line a place to be seen.
// With a standard error (a console or a redirect) the line goes there as it does on
// Linux. Started from Explorer the process has none: standard error then goes to a
// temporary file, and whatever it holds when the process ends is shown in a
// message box first.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "frame/frame.h"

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
[[noreturn]] void WINAPI exit_with_report(UINT code) {
  show_captured();
  auto real = reinterpret_cast<ExitProcessFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "ExitProcess")));
  real(code);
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

}  // namespace

// The core's calls of these two go through their import slots; the program's own
// definitions come before the system libraries'.
extern "C" {
ExitProcessFn __imp_ExitProcess = exit_with_report;
PostQuitMessageFn __imp_PostQuitMessage = post_first_quit;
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
