// The real backend's window system on SDL2: one window, the keyboard, a monotonic
// millisecond clock, and a message queue fed from SDL's events.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/common/messages.h"
#include "platform/sdl/sdl_window.h"
#include "base/reason.h"
#include "platform/descriptors.h"

namespace {

SDL_Window* window = nullptr;
Display* x_display = nullptr;  // the window's X connection, when it is on X11
// The window's handle is the address of this byte.
char window_object;
WNDPROC window_procedure = nullptr;
int small_x = 0, small_y = 0, small_width = 0, small_height = 0;

HWND window_handle() { return reinterpret_cast<HWND>(&window_object); }

bool video_started() { return SDL_WasInit(SDL_INIT_VIDEO) != 0; }

// On a still screen the loops pump about 1,000 times a second, twice a pump (the key
// state, then the queue), and each of SDL's pumps reads the X connection a few times
// to find nothing. After a wait that the connection did not end, it holds nothing new:
// SDL is pumped again when the connection wakes a wait, when Xlib holds events, or
// kPumpEveryMs after the last pump (for what SDL does on its own clock, and for events
// another reader took off the connection).
constexpr std::uint32_t kPumpEveryMs = 8;
bool connection_quiet = false;  // the last wait ended by its time limit
std::uint32_t last_pump = 0;    // the tick of SDL's last pump

void pump_sdl() {
  const std::uint32_t now = GetTickCount();
  if (connection_quiet && x_display && now - last_pump < kPumpEveryMs &&
      XEventsQueued(x_display, QueuedAlready) == 0)
    return;
  SDL_PumpEvents();
  last_pump = now;
  connection_quiet = false;
}

// How long the window system may take to show the window: a window manager that is
// still starting (building a cold font cache, say) maps it late, one that never
// manages it would otherwise hold the start-up for ever.
constexpr std::uint32_t kMapWaitMs = 10000;

constexpr int kConnectDescriptors = 8;

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// SDL falls back to a driver without a screen when it finds no display; a show that
// nobody can see is no show, unless the user asked for that driver.
bool video_has_screen() {
  if (env_set("SDL_VIDEODRIVER")) return true;
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr) return false;
  if (std::strcmp(driver, "offscreen") != 0 && std::strcmp(driver, "dummy") != 0) return true;
  if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    reason_set("no display (DISPLAY and WAYLAND_DISPLAY are not set)");
  } else {
    // Connecting takes a few descriptors (the socket, the authority file); a limit that
    // leaves fewer is the cause to name.
    const char* display = std::getenv(env_set("DISPLAY") ? "DISPLAY" : "WAYLAND_DISPLAY");
    if (int free = descriptors_free(kConnectDescriptors); free < kConnectDescriptors) {
      reason_set("cannot connect to the display \"%s\": %d descriptor%s free%s", display, free,
                 free == 1 ? "" : "s", descriptors_limit_note());
    } else {
      reason_set("cannot connect to the display \"%s\"", display);
    }
  }
  return false;
}

bool start_video() {
  // SIGINT and SIGTERM are ours: they end the show through the pump.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (video_started()) return true;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    reason_set("%s", SDL_GetError());
    return false;
  }
  if (!video_has_screen()) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return false;
  }
  return true;
}

// Shows a window made hidden. On X11, SDL maps it and then waits for its MapNotify
// without a limit; mapped here first with a bounded wait, SDL finds it mapped and
// does not wait.
bool show_window(SDL_Window* new_window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(new_window, &info) && info.subsystem == SDL_SYSWM_X11) {
    Display* display = info.info.x11.display;
    ::Window x_window = info.info.x11.window;
    XMapRaised(display, x_window);
    XFlush(display);
    std::uint32_t start = SDL_GetTicks();
    for (;;) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, x_window, &attributes) &&
          attributes.map_state != IsUnmapped) {
        break;
      }
      if (SDL_GetTicks() - start >= kMapWaitMs) {
        reason_set("the window system did not show the window within %u s",
                   static_cast<unsigned>(kMapWaitMs / 1000));
        return false;
      }
      SDL_Delay(10);
    }
  }
  SDL_ShowWindow(new_window);
  return true;
}


// The keys the program can name; others make no key messages.
SDL_Scancode scancode_of(int virtual_key) {
  if (virtual_key == VK_ESCAPE) return SDL_SCANCODE_ESCAPE;
  if (virtual_key == kVkReturn) return SDL_SCANCODE_RETURN;
  if (virtual_key == kVkSpace) return SDL_SCANCODE_SPACE;
  if (virtual_key >= 'A' && virtual_key <= 'Z') {
    return static_cast<SDL_Scancode>(SDL_SCANCODE_A + (virtual_key - 'A'));
  }
  if (virtual_key >= '1' && virtual_key <= '9') {
    return static_cast<SDL_Scancode>(SDL_SCANCODE_1 + (virtual_key - '1'));
  }
  if (virtual_key == '0') return SDL_SCANCODE_0;
  return SDL_SCANCODE_UNKNOWN;
}

int virtual_key_of(SDL_Scancode scancode) {
  if (scancode == SDL_SCANCODE_ESCAPE) return VK_ESCAPE;
  if (scancode == SDL_SCANCODE_RETURN) return kVkReturn;
  if (scancode == SDL_SCANCODE_SPACE) return kVkSpace;
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) return 'A' + (scancode - SDL_SCANCODE_A);
  if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) return '1' + (scancode - SDL_SCANCODE_1);
  if (scancode == SDL_SCANCODE_0) return '0';
  return 0;
}

LPARAM pair(int low, int high) {
  return static_cast<LPARAM>((static_cast<std::uint32_t>(low) & 0xFFFF) |
                             ((static_cast<std::uint32_t>(high) & 0xFFFF) << 16));
}

void post_window_message(UINT message, WPARAM wparam, LPARAM lparam, std::uint32_t time) {
  MSG msg{};
  msg.hwnd = window_handle();
  msg.message = message;
  msg.wParam = wparam;
  msg.lParam = lparam;
  msg.time = time;
  messages_post(msg);
}

// Moves SDL's pending events into the queue as window messages, in their order.
// Closing the window (the window manager's close, Alt+F4) ends the show as ESC does:
// its WM_CLOSE is followed by a quit request. SDL_QUIT only repeats that close.
void take_events() {
  if (!video_started()) return;
  pump_sdl();
  SDL_Event event;
  while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
    if (!window) continue;
    switch (event.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        int key = virtual_key_of(event.key.keysym.scancode);
        if (!key) break;
        bool down = event.type == SDL_KEYDOWN;
        std::uint32_t flags = 1u | (static_cast<std::uint32_t>(event.key.keysym.scancode & 0xFF) << 16);
        if (!down || event.key.repeat) flags |= 1u << 30;
        if (!down) flags |= 1u << 31;
        post_window_message(down ? WM_KEYDOWN : WM_KEYUP, static_cast<WPARAM>(key),
                            static_cast<LPARAM>(flags), event.key.timestamp);
        break;
      }
      case SDL_MOUSEMOTION:
        post_window_message(WM_MOUSEMOVE, 0, pair(event.motion.x, event.motion.y),
                            event.motion.timestamp);
        break;
      case SDL_WINDOWEVENT: {
        const SDL_WindowEvent& w = event.window;
        switch (w.event) {
          case SDL_WINDOWEVENT_CLOSE: {
            post_window_message(WM_CLOSE, 0, 0, w.timestamp);
            MSG quit{};
            quit.message = WM_QUIT;
            quit.time = w.timestamp;
            messages_post(quit);
            break;
          }
          case SDL_WINDOWEVENT_EXPOSED: post_window_message(WM_PAINT, 0, 0, w.timestamp); break;
          case SDL_WINDOWEVENT_FOCUS_GAINED:
            post_window_message(WM_SETFOCUS, 0, 0, w.timestamp);
            break;
          case SDL_WINDOWEVENT_FOCUS_LOST:
            post_window_message(WM_KILLFOCUS, 0, 0, w.timestamp);
            break;
          case SDL_WINDOWEVENT_SIZE_CHANGED:
            post_window_message(WM_SIZE, 0, pair(w.data1, w.data2), w.timestamp);
            break;
          default: break;
        }
        break;
      }
      default: break;
    }
  }
}

// A peek that finds nothing waits for the window system's next event or the tick's
// next millisecond, whichever comes first: the loops around the pump then sleep on a
// still screen instead of spinning, and every tick they could have seen still comes.
// A signal cuts the wait short, so its quit request is taken at once.
void wait_for_event_or_tick() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec left{0, 1000000 - now.tv_nsec % 1000000};
  if (x_display) {
    // Xlib may hold events read along with a reply; those are due now.
    if (XEventsQueued(x_display, QueuedAlready) > 0) return;
    pollfd connection{ConnectionNumber(x_display), POLLIN, 0};
    connection_quiet = ppoll(&connection, 1, &left, nullptr) == 0;
    return;
  }
  // Elsewhere a new event waits for the next tick at most.
  nanosleep(&left, nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
int keep_driver(dl_phdr_info* info, std::size_t, void*) {
  if (info->dlpi_name && std::strstr(info->dlpi_name, "/dri/")) {
    dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  return 0;
}

// SDL_Quit unloads the OpenGL driver, and the blocks it keeps would then look lost to
// the leak checker, with no library left to name them by. Kept loaded, they do not.
void keep_drivers_loaded() { dl_iterate_phdr(keep_driver, nullptr); }
#else
void keep_drivers_loaded() {}
#endif

}  // namespace

SDL_Window* sdl_main_window() { return window; }

void sdl_window_restore_small() {
  if (!window) return;
  SDL_SetWindowFullscreen(window, 0);
  SDL_SetWindowSize(window, small_width, small_height);
  SDL_SetWindowPosition(window, small_x, small_y);
}

// Milliseconds of the monotonic clock, wrapping at 2^32 like the system's counter.
DWORD WINAPI GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

SHORT WINAPI GetAsyncKeyState(int virtual_key) {
  SDL_Scancode scancode = scancode_of(virtual_key);
  if (scancode == SDL_SCANCODE_UNKNOWN || !video_started()) return 0;
  // Pumping updates the key state; the events stay queued in order for PeekMessageA.
  pump_sdl();
  const Uint8* keys = SDL_GetKeyboardState(nullptr);
  return keys[scancode] ? static_cast<SHORT>(0x8000) : 0;
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* window_class) {
  messages_catch_signals();
  return messages_register_class(window_class);
}

HWND WINAPI CreateWindowExA(DWORD, LPCSTR class_name, LPCSTR window_name, DWORD style, int x,
                            int y, int width, int height, HWND, HMENU, HINSTANCE, void*) {
  if (window) return nullptr;
  const WNDCLASSA* window_class = messages_find_class(class_name);
  if (!window_class || width <= 0 || height <= 0) return nullptr;
  if (!start_video()) return nullptr;
  // Made for OpenGL: otherwise creating a renderer later replaces the X window.
  SDL_Window* made = SDL_CreateWindow(window_name ? window_name : "", x, y, width, height,
                                      SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!made) {
    const char* error = SDL_GetError();
    reason_set("%s%s", error, std::strstr(error, std::strerror(EMFILE)) ? descriptors_limit_note() : "");
    return nullptr;
  }
  if ((style & WS_VISIBLE) && !show_window(made)) {
    SDL_DestroyWindow(made);
    return nullptr;
  }
  window = made;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  x_display = SDL_GetWindowWMInfo(made, &info) && info.subsystem == SDL_SYSWM_X11 ? info.info.x11.display
                                                                                 : nullptr;
  window_procedure = window_class->lpfnWndProc;
  small_x = x;
  small_y = y;
  small_width = width;
  small_height = height;
  return window_handle();
}

BOOL WINAPI PeekMessageA(MSG* msg, HWND, UINT first, UINT last, UINT remove) {
  if (!msg) return FALSE;
  bool take = (remove & PM_REMOVE) != 0;
  if (messages_in_filter(WM_QUIT, first, last) && messages_signal_quit(msg, take, GetTickCount()))
    return TRUE;
  take_events();
  if (messages_peek(msg, take, first, last)) return TRUE;
  wait_for_event_or_tick();
  return FALSE;
}

LRESULT WINAPI DispatchMessageA(const MSG* msg) {
  if (!msg || !window || msg->hwnd != window_handle() || !window_procedure) return 0;
  return window_procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void WINAPI PostQuitMessage(int exit_code) {
  // The window's events so far come first, so the quit keeps its place among them.
  take_events();
  messages_post_quit(exit_code, GetTickCount());
}

void WINAPI ExitProcess(UINT exit_code) {
  std::fflush(nullptr);
  keep_drivers_loaded();
  // Gives the desktop back (screen mode, window) before the process ends.
  window = nullptr;
  x_display = nullptr;
  SDL_Quit();
  std::exit(static_cast<int>(exit_code));
}

// Under the leak checker: the D-Bus and OpenGL libraries that SDL brings up keep a
// few blocks to the end of the process. They are theirs, not ours. Weak, so that a
// program with suppressions of its own keeps those.
extern "C" __attribute__((weak, used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libGLX_mesa.so\nleak:libGL.so\nleak:_dri.so\n";
}
