// The browser backend's window system: the page is the window, its keys come in
// from the page's listeners, the clock is performance.now(), and the end of the
// process hands the screen back to the page.
#include <emscripten.h>

#include <cstdio>
#include <cstring>

#include "audio/entry_points.h"
#include "platform/backend.h"
#include "platform/common/messages.h"
#include "platform/web/web.h"

namespace {

// The one window: its handle is the address of this byte.
char window_object;
bool window_made = false;
WNDPROC window_procedure = nullptr;
bool yielded = false;

// The audio library is linked in: its handle stands for it, and GetProcAddress
// gives its entry points by name.
char audio_object;

HWND window_handle() { return reinterpret_cast<HWND>(&window_object); }

// The page's keys that the program can name, as virtual keys (0 for others).
// clang-format off
EM_JS(int, page_key_held, (int virtual_key), {
  return Module.page.keyHeld(virtual_key) ? 1 : 0;
});
// The next key event the page saw: its virtual key in the low 16 bits, bit 16 set
// for a release, bit 17 for a repeat; -1 when there is none.
EM_JS(int, page_next_key, (), {
  return Module.page.nextKey();
});
EM_ASYNC_JS(void, page_wait_frame, (), {
  await Module.page.nextFrame();
});
EM_JS(double, page_now, (), {
  return performance.now();
});
EM_JS(void, page_set_title, (const char* title), {
  Module.page.setTitle(UTF8ToString(title));
});
EM_JS(void, page_ended, (int code), {
  Module.page.ended(code);
});
// clang-format on

void take_events() {
  for (int event = page_next_key(); event >= 0; event = page_next_key()) {
    if (!window_made) continue;
    int key = event & 0xFFFF;
    bool down = (event & 0x10000) == 0;
    bool repeat = (event & 0x20000) != 0;
    std::uint32_t flags = 1u;
    if (!down || repeat) flags |= 1u << 30;
    if (!down) flags |= 1u << 31;
    MSG msg{};
    msg.hwnd = window_handle();
    msg.message = down ? WM_KEYDOWN : WM_KEYUP;
    msg.wParam = static_cast<WPARAM>(key);
    msg.lParam = static_cast<LPARAM>(flags);
    msg.time = GetTickCount();
    messages_post(msg);
  }
}

bool is_name(const char* name, const char* expected) {
  for (; *name && *expected; ++name, ++expected) {
    char c = *name;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *expected) return false;
  }
  return !*name && !*expected;
}

char display_object;

}  // namespace

void web_yield_frame() {
  page_wait_frame();
  yielded = true;
}

bool web_take_yielded() {
  bool was = yielded;
  yielded = false;
  return was;
}

HMODULE web_audio_library() { return reinterpret_cast<HMODULE>(&audio_object); }

DWORD WINAPI GetTickCount() {
  // Milliseconds since the page began, wrapping at 2^32 like the system's counter.
  return static_cast<DWORD>(static_cast<unsigned long long>(page_now()));
}

SHORT WINAPI GetAsyncKeyState(int virtual_key) {
  return page_key_held(virtual_key) ? static_cast<SHORT>(0x8000) : 0;
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* window_class) {
  return messages_register_class(window_class);
}

HWND WINAPI CreateWindowExA(DWORD, LPCSTR class_name, LPCSTR window_name, DWORD, int, int,
                            int width, int height, HWND, HMENU, HINSTANCE, void*) {
  if (window_made) return nullptr;
  const WNDCLASSA* window_class = messages_find_class(class_name);
  if (!window_class || width <= 0 || height <= 0) return nullptr;
  page_set_title(window_name ? window_name : "");
  window_made = true;
  window_procedure = window_class->lpfnWndProc;
  return window_handle();
}

BOOL WINAPI PeekMessageA(MSG* msg, HWND, UINT first, UINT last, UINT remove) {
  if (!msg) return FALSE;
  take_events();
  if (messages_peek(msg, (remove & PM_REMOVE) != 0, first, last)) return TRUE;
  // An empty queue ends a pump. A wait loop pumps and pumps: unless a present just
  // waited for the frame, the page gets its turn here, once per animation frame.
  bool any = first == 0 && last == 0;
  if (any && !web_take_yielded()) {
    web_yield_frame();
    web_take_yielded();
    take_events();
    if (messages_peek(msg, (remove & PM_REMOVE) != 0, first, last)) return TRUE;
  }
  return FALSE;
}

LRESULT WINAPI DispatchMessageA(const MSG* msg) {
  if (!msg || !window_made || msg->hwnd != window_handle() || !window_procedure) return 0;
  return window_procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void WINAPI PostQuitMessage(int exit_code) {
  take_events();
  messages_post_quit(exit_code, GetTickCount());
}

void WINAPI ExitProcess(UINT exit_code) {
  std::fflush(nullptr);
  window_made = false;
  // The page says how it ended and gives the screen back; the program stops here.
  page_ended(static_cast<int>(exit_code));
  emscripten_force_exit(static_cast<int>(exit_code));
  __builtin_unreachable();
}

HMODULE WINAPI LoadLibraryA(LPCSTR file_name) {
  if (!file_name || !*file_name) return nullptr;
  if (is_name(file_name, "ddraw.dll")) {
    return backend_display_load() ? reinterpret_cast<HMODULE>(&display_object) : nullptr;
  }
  // There are no library files to load in a page.
  return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc_name) {
  if (!module || !proc_name) return nullptr;
  if (module == reinterpret_cast<HMODULE>(&display_object)) return backend_display_proc(proc_name);
  if (module != web_audio_library()) return nullptr;
#define AUDIO_LOOKUP_(name, result, parameters, arguments) \
  if (std::strcmp(proc_name, #name) == 0) return reinterpret_cast<FARPROC>(&::name);
  AUDIO_ENTRY_POINTS(AUDIO_LOOKUP_)
#undef AUDIO_LOOKUP_
  return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  if (!module) return FALSE;
  if (module == reinterpret_cast<HMODULE>(&display_object)) backend_display_unload();
  return TRUE;
}
