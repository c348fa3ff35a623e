// What the Wine tests do to another program's windows, through the window APIs:
//   window_tool close TITLE       posts WM_CLOSE to the top-level window of that title
//   window_tool box-text TITLE    prints the text of the message box of that title,
//                                 then presses its OK button
// Each waits up to 30 s for the window; status 1 when it never came. And what
// Explorer shows of a program file:
//   window_tool version FILE      prints the FileVersion of its version resource
//   window_tool icons FILE        prints how many icons it holds
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

HWND wait_for(const char* title) {
  for (int i = 0; i < 300; ++i) {
    if (HWND window = FindWindowA(nullptr, title)) return window;
    Sleep(100);
  }
  return nullptr;
}

BOOL CALLBACK collect_text(HWND child, LPARAM into) {
  char kind[32];
  char text[2048];
  if (GetClassNameA(child, kind, sizeof kind) && lstrcmpiA(kind, "Static") == 0 &&
      GetWindowTextA(child, text, sizeof text) > 0) {
    auto* all = reinterpret_cast<std::string*>(into);
    if (!all->empty()) *all += '\n';
    *all += text;
  }
  return TRUE;
}

int print_version(const char* file) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(file, &ignored);
  if (size == 0) return 1;
  std::string block(size, '\0');
  if (!GetFileVersionInfoA(file, 0, size, block.data())) return 1;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileVersion", &value, &length) ||
      length == 0)
    return 1;
  std::printf("%s\n", static_cast<const char*>(value));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "version") == 0) return print_version(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "icons") == 0) {
    std::printf("%u\n", ExtractIconExA(argv[2], -1, nullptr, nullptr, 0));
    return 0;
  }
  if (argc != 3 || (std::strcmp(argv[1], "close") != 0 && std::strcmp(argv[1], "box-text") != 0)) {
    std::fprintf(stderr, "usage: window_tool close|box-text TITLE, version|icons FILE\n");
    return 2;
  }
  HWND window = wait_for(argv[2]);
  if (!window) {
    std::fprintf(stderr, "window_tool: no window \"%s\" within 30 s\n", argv[2]);
    return 1;
  }
  if (std::strcmp(argv[1], "close") == 0) return PostMessageA(window, WM_CLOSE, 0, 0) ? 0 : 1;
  // The text is there once the box has its controls; read it before anything closes it.
  std::string text;
  for (int i = 0; i < 100 && text.empty(); ++i) {
    EnumChildWindows(window, collect_text, reinterpret_cast<LPARAM>(&text));
    if (text.empty()) Sleep(50);
  }
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  PostMessageA(window, WM_COMMAND, IDOK, 0);
  return text.empty() ? 1 : 0;
}
