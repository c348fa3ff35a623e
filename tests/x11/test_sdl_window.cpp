// The SDL backend in a real X server (run by with-x11: Xvfb with openbox). The window
// is looked at from outside with xwininfo, keys come from xdotool. Each test runs in
// a child process, since the program ends through ExitProcess.
#include <SDL.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "platform/sdl/sdl_window.h"
#include "platform/win32.h"

namespace {

void (*show_body)() = nullptr;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

[[noreturn]] void fail(const std::string& what, const std::string& detail = {}) {
  std::fprintf(stderr, "FAIL: %s\n%s\n", what.c_str(), detail.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

void check(bool ok, const std::string& what, const std::string& detail = {}) {
  if (!ok) fail(what, detail);
}

// The window as the X server sees it, found by its exact name.
std::string window_info(const std::string& name = kWindowTitle) {
  return run("xwininfo -name '" + name + "'");
}

std::string window_id(const std::string& name = kWindowTitle) {
  std::string info = window_info(name);
  std::size_t at = info.find("Window id: ");
  if (at == std::string::npos) return {};
  at += 11;
  return info.substr(at, info.find(' ', at) - at);
}

bool esc_held() { return (GetAsyncKeyState(VK_ESCAPE) & 0x8000) != 0; }

// Waits (boundedly) until the condition holds, handling the window's events meanwhile.
template <typename Condition>
bool eventually(Condition condition, void (*meanwhile)()) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    meanwhile();
    SDL_Delay(10);
  }
  return condition();
}

void pump() { pump_messages(); }
void nothing() {}

void hook_says_so() { std::fprintf(stderr, "exit hook ran\n"); }

// The X server outlives each test's process: a key left down would reach the next one.
void release_esc() { run("xdotool keyup Escape"); }
void hook_releases_esc() {
  release_esc();
  hook_says_so();
}

// The window: its name, place and size; then ESC from the keyboard, held and let go,
// and held once more, which must end the process inside one pump call.
void check_window_and_esc() {
  check(main_window != nullptr, "no window handle");
  check(eventually([] { return window_info().find("IsViewable") != std::string::npos; }, pump),
        "window never became viewable", window_info());
  std::string info = window_info();
  check(info.find(std::string("\"") + kWindowTitle + "\"") != std::string::npos, "caption", info);
  check(info.find("Width: 320\n") != std::string::npos, "width", info);
  check(info.find("Height: 240\n") != std::string::npos, "height", info);
  // The window manager puts the frame at the requested place, as Windows does.
  check(info.find("-geometry 320x240+48+48") != std::string::npos, "position", info);

  std::string id = window_id();
  check(!id.empty(), "window id", info);
  run("xdotool windowactivate --sync " + id);
  run("xdotool windowfocus --sync " + id);
  check(!esc_held(), "ESC held before any key was pressed");
  run("xdotool keydown Escape");
  check(eventually(esc_held, nothing), "ESC held down is not seen");
  run("xdotool keyup Escape");
  check(eventually([] { return !esc_held(); }, nothing), "ESC let go is still seen as held");
  pump_messages();  // ESC is up again: the pump returns

  std::fprintf(stderr, "window checks passed\n");
  ExitHook = hook_releases_esc;
  run("xdotool keydown Escape");
  check(eventually(esc_held, nothing), "ESC held down again is not seen");
  pump_messages();
  fail("the pump returned while ESC was held");
}

// Closing the window through the window manager (Alt+F4) ends the program through
// the pump, as ESC does: the exit hook runs and the status is 0.
void check_close() {
  check(eventually([] { return window_info().find("IsViewable") != std::string::npos; }, pump),
        "window never became viewable", window_info());
  std::string id = window_id();
  run("xdotool windowactivate --sync " + id);
  std::fprintf(stderr, "window shown\n");
  ExitHook = hook_says_so;
  run("xdotool key alt+F4");
  for (int i = 0; i < 1000; ++i) {
    pump_messages();
    SDL_Delay(10);
  }
  fail("closing the window did not end the program", window_info());
}

// A SIGTERM ends the program through the pump with status 0.
void check_signal() {
  check(eventually([] { return window_info().find("IsViewable") != std::string::npos; }, pump),
        "window never became viewable", window_info());
  ExitHook = hook_says_so;
  std::raise(SIGTERM);
  pump_messages();
  fail("the pump returned after SIGTERM");
}

std::vector<UINT> handled;

LRESULT CALLBACK recording_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  handled.push_back(message == WM_KEYDOWN || message == WM_CHAR ? message | (wparam << 16) : message);
  return DefWindowProcA(window, message, wparam, lparam);
}

class SdlWindow : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

void run_show() {
  release_esc();
  if (show_body) show_body();
  fail("the show came back");
}

TEST_F(SdlWindow, WindowHasItsCaptionPlaceAndSizeAndEscEndsTheShow) {
  show_body = check_window_and_esc;
  EXPECT_EXIT(WinMain(nullptr, nullptr, nullptr, 0), testing::ExitedWithCode(0),
              "window checks passed\nexit hook ran\n");
}

TEST_F(SdlWindow, ClosingTheWindowEndsLikeEsc) {
  show_body = check_close;
  EXPECT_EXIT(WinMain(nullptr, nullptr, nullptr, 0), testing::ExitedWithCode(0),
              "window shown\nexit hook ran\n");
}

TEST_F(SdlWindow, SigtermEndsLikeEsc) {
  show_body = check_signal;
  EXPECT_EXIT(WinMain(nullptr, nullptr, nullptr, 0), testing::ExitedWithCode(0), "exit hook ran\n");
}

// A key that reached the window before the quit was posted is handled before it.
TEST_F(SdlWindow, PostedQuitKeepsItsPlaceAmongTheWindowsEvents) {
  WNDCLASSA window_class{};
  window_class.lpfnWndProc = recording_procedure;
  window_class.lpszClassName = "recorder";
  ASSERT_NE(RegisterClassA(&window_class), 0);
  ASSERT_NE(CreateWindowExA(0, "recorder", "recorder", WS_VISIBLE, 10, 10, 100, 100, nullptr,
                            nullptr, nullptr, nullptr),
            nullptr);
  std::string id;
  for (int i = 0; i < 1000 && id.empty(); ++i) {
    if (window_info("recorder").find("IsViewable") != std::string::npos) id = window_id("recorder");
    SDL_PumpEvents();
    SDL_Delay(10);
  }
  ASSERT_FALSE(id.empty());
  run("xdotool windowactivate --sync " + id);
  run("xdotool windowfocus --sync " + id);
  run("xdotool keydown a");
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = (GetAsyncKeyState('A') & 0x8000) != 0;
    if (!seen) SDL_Delay(10);
  }
  run("xdotool keyup a");
  ASSERT_TRUE(seen) << "the key never reached the window";

  PostQuitMessage(0);
  MSG msg;
  bool quit = false;
  while (!quit && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    if (msg.message == WM_QUIT) {
      quit = true;
      handled.push_back(WM_QUIT);
    }
  }
  ASSERT_TRUE(quit);
  auto at = [](UINT message) {
    for (std::size_t i = 0; i < handled.size(); ++i)
      if (handled[i] == message) return static_cast<long>(i);
    return -1L;
  };
  long key = at(WM_KEYDOWN | ('A' << 16));
  long character = at(WM_CHAR | ('a' << 16));
  ASSERT_GE(key, 0);
  EXPECT_EQ(character, key + 1);
  EXPECT_EQ(at(WM_QUIT), static_cast<long>(handled.size()) - 1);
}
