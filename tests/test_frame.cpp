// The entry point and the message pump on the headless backend. The exit paths run
// as death tests; the exit callback prints what happened before the process ended.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "platform/virtual/virtual.h"

namespace {

int hook_runs = 0;
int run_show_calls = 0;
HWND window_seen_by_show = nullptr;
void (*show_body)() = nullptr;
int signal_to_raise = 0;

void count_hook() { ++hook_runs; }

std::string dispatched_list() {
  std::string list;
  for (int i = 0; i < virtual_dispatched_count(); ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%s%04X", i ? "," : "", virtual_dispatched_message(i));
    list += code;
  }
  return list;
}

// One line that the death tests match: exit code, hook runs, dispatched messages.
void report_exit(unsigned code, void*) {
  std::fprintf(stderr, "exit code=%u hook=%d shows=%d dispatched=%s;\n", code, hook_runs,
               run_show_calls, dispatched_list().c_str());
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    virtual_reset();
    virtual_set_exit_callback(report_exit, nullptr);
    ExitHook = nullptr;
    main_window = nullptr;
    hook_runs = 0;
    run_show_calls = 0;
    window_seen_by_show = nullptr;
    show_body = nullptr;
  }
};

// Pumps at most `calls` times; if the process is still alive, says how far it got.
void pump_times(int calls) {
  for (int i = 0; i < calls; ++i) pump_messages();
  std::fprintf(stderr, "pump kept returning\n");
  std::fflush(stderr);
  std::_Exit(99);
}

}  // namespace

// The show's timeline, as the frame sees it: sets the hook, then does what the test asks.
void run_show() {
  ++run_show_calls;
  window_seen_by_show = main_window;
  ExitHook = count_hook;
  if (show_body) show_body();
}

TEST_F(Frame, EmptyQueueReturnsTheTickReadAtTheStartOfTheCall) {
  struct Case {
    std::uint32_t start, fps;
    std::vector<std::uint32_t> ticks;
  };
  const Case cases[] = {
      {0, 60, {0, 16, 33, 50, 66}},
      {1000, 25, {1000, 1040, 1080}},
      {0xFFFFFFF0u, 60, {0xFFFFFFF0u, 0x0, 0x11, 0x22}},  // wraps at 2^32
      {7, 0, {7, 7, 7}},                                   // a clock standing still
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " fps " << c.fps);
    virtual_set_clock(c.start, c.fps);
    EXPECT_EQ(virtual_last_tick(), c.start);
    for (std::size_t k = 0; k < c.ticks.size(); ++k) {
      EXPECT_EQ(pump_messages(), c.ticks[k]) << "call " << k;
      EXPECT_EQ(virtual_tick_reads(), k + 1);
      EXPECT_EQ(virtual_last_tick(), c.ticks[k]);
    }
    std::uint32_t host = 0;
    EXPECT_EQ(virtual_host_clock(&host), 1);
    EXPECT_EQ(host, c.ticks.back());
  }
  EXPECT_EQ(virtual_dispatched_count(), 0);
}

// A window procedure that reads the clock, as a slow one would let time pass.
LRESULT CALLBACK clock_reading_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  GetTickCount();
  return DefWindowProcA(window, message, wparam, lparam);
}

TEST_F(Frame, PumpDispatchesEveryQueuedMessageInOrderAndClosingDoesNotEndIt) {
  WNDCLASSA window_class{};
  window_class.lpfnWndProc = clock_reading_procedure;
  window_class.lpszClassName = "clock reader";
  ASSERT_NE(RegisterClassA(&window_class), 0);
  ASSERT_NE(CreateWindowExA(0, "clock reader", "", WS_VISIBLE, 0, 0, 1, 1, nullptr, nullptr,
                            nullptr, nullptr),
            nullptr);
  virtual_set_clock(500, 10);
  virtual_post_message(WM_PAINT, 0, 0);
  virtual_post_message(WM_KEYDOWN, 'A', 1);  // translated: a WM_CHAR follows at once
  virtual_post_message(WM_CLOSE, 0, 0);
  virtual_post_message(WM_MOUSEMOVE, 0, 0x00050004);
  // The tick comes from before the messages were handled, though handling took time.
  EXPECT_EQ(pump_messages(), 500u);
  EXPECT_EQ(dispatched_list(), "000F,0100,0102,0010,0200");
  EXPECT_EQ(virtual_tick_reads(), 6u);
  EXPECT_EQ(pump_messages(), 1100u);
  EXPECT_EQ(virtual_dispatched_count(), 5);
}

TEST_F(Frame, QueuedQuitEndsTheProcessAfterTheMessagesAheadOfIt) {
  ExitHook = count_hook;
  virtual_post_message(WM_PAINT, 0, 0);
  virtual_post_message(WM_KEYDOWN, VK_ESCAPE, 1);
  PostQuitMessage(0);
  virtual_post_message(WM_MOUSEMOVE, 0, 0);  // behind the quit: never handled
  EXPECT_EXIT(pump_times(1), testing::ExitedWithCode(0),
              "exit code=0 hook=1 shows=0 dispatched=000F,0100,0102,0012;");
}

TEST_F(Frame, ProcessEndsWithTheCodeTheQuitMessageCarries) {
  for (int code : {0, 1, 3, 255}) {
    SCOPED_TRACE(code);
    virtual_reset();
    virtual_set_exit_callback(report_exit, nullptr);
    ExitHook = count_hook;
    PostQuitMessage(code);
    PostQuitMessage(5);  // only the first quit counts
    EXPECT_EXIT(pump_times(1), testing::ExitedWithCode(code),
                "exit code=" + std::to_string(code) + " hook=1 shows=0 dispatched=0012;");
  }
}

TEST_F(Frame, QuitWithoutExitHookStillEnds) {
  PostQuitMessage(0);
  EXPECT_EXIT(pump_times(1), testing::ExitedWithCode(0), "exit code=0 hook=0 shows=0 dispatched=0012;");
}

TEST_F(Frame, EscHeldEndsTheProcessWithinTheFirstCallThatSeesIt) {
  struct Case {
    const char* what;
    std::uint32_t start, fps, hold_from;
    int calls_that_return;
  };
  // At 10 fps the k-th read is start + 100 k; at 1000 fps it is start + k.
  const Case cases[] = {
      {"held from the start", 1000, 10, 1000, 0},
      {"held from between two reads", 1000, 10, 1250, 3},
      {"held from exactly a read", 1000, 10, 1300, 3},
      {"held from a tick after the wrap", 0xFFFFFF00u, 1000, 0x10, 0x110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    virtual_reset();
    virtual_set_exit_callback(report_exit, nullptr);
    ExitHook = count_hook;
    virtual_set_clock(c.start, c.fps);
    virtual_hold_esc_from(c.hold_from);
    virtual_post_message(WM_PAINT, 0, 0);
    EXPECT_EXIT(
        {
          for (int i = 0; i < c.calls_that_return; ++i) pump_messages();
          std::fprintf(stderr, "returned %llu;\n", static_cast<unsigned long long>(virtual_tick_reads()));
          pump_times(1);
        },
        testing::ExitedWithCode(0),
        "returned " + std::to_string(c.calls_that_return) +
            ";\nexit code=0 hook=1 shows=0 dispatched=000F,0012;");
  }
}

TEST_F(Frame, EscPressedAndReleasedBetweenCallsIsNotSeen) {
  virtual_set_clock(0, 60);
  pump_messages();
  virtual_hold_esc_from(0);
  virtual_release_esc();
  for (int i = 0; i < 5; ++i) pump_messages();
  EXPECT_EQ(virtual_dispatched_count(), 0);
  EXPECT_EQ(GetAsyncKeyState(VK_ESCAPE), 0);
}

TEST_F(Frame, SignalEndsTheShowThroughTheHookLikeEsc) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    virtual_reset();
    virtual_set_exit_callback(report_exit, nullptr);
    signal_to_raise = sig;
    show_body = [] {
      virtual_post_message(WM_PAINT, 0, 0);
      std::raise(signal_to_raise);
      pump_times(1);
    };
    // The quit from the signal comes before anything already queued.
    EXPECT_EXIT(WinMain(nullptr, nullptr, nullptr, 0), testing::ExitedWithCode(0),
                "exit code=0 hook=1 shows=1 dispatched=0012;");
  }
}

// A filtered look finds the first message in its range even behind others, and with
// PM_NOREMOVE leaves the queue as it was (the start-up looks for a quit this way).
TEST_F(Frame, PeekMessageTakesTheFirstMessageInItsRange) {
  MSG msg{};
  virtual_post_message(WM_PAINT, 0, 0);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  PostQuitMessage(3);
  virtual_post_message(WM_CLOSE, 0, 0);
  for (int look = 0; look < 2; ++look) {
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);
  }
  const UINT order[] = {WM_PAINT, WM_CLOSE};
  for (UINT want : order) {
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_PAINT, WM_CLOSE, PM_REMOVE));
    EXPECT_EQ(msg.message, want);
  }
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_PAINT, WM_CLOSE, PM_REMOVE));
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Frame, WinMainFailsWithOneLineWhenTheClassOrTheWindowCannotBeMade) {
  struct Case {
    const char* what;
    bool fail_class, fail_window;
    const char* line;
  };
  const Case cases[] = {
      {"class", true, false, "show: cannot open the display: the window class could not be registered\n"},
      {"window", false, true, "show: cannot open the display: the window could not be made\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    virtual_reset();
    run_show_calls = 0;
    main_window = nullptr;
    virtual_fail_register_class(c.fail_class);
    virtual_fail_create_window(c.fail_window);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(run_show_calls, 0);
    EXPECT_EQ(main_window, nullptr);
    EXPECT_EQ(virtual_dispatched_count(), 0);
  }
}

TEST_F(Frame, WinMainRunsTheShowInItsWindowThenEndsThroughThePump) {
  struct Case {
    const char* what;
    void (*body)();
    int code;
  };
  const Case cases[] = {
      // The show returns only after a failed start-up; the entry point posts 0.
      {"start-up failed quietly", [] {}, 0},
      // A start-up that posts its own failure status keeps it.
      {"start-up posted 1", [] { PostQuitMessage(1); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    virtual_reset();
    virtual_set_exit_callback(report_exit, nullptr);
    show_body = c.body;
    EXPECT_EXIT(
        {
          WinMain(nullptr, nullptr, nullptr, 0);
          std::fprintf(stderr, "WinMain returned\n");
          std::_Exit(98);
        },
        testing::ExitedWithCode(c.code),
        "exit code=" + std::to_string(c.code) + " hook=1 shows=1 dispatched=0012;");
  }
  // The window the show was given is the one WinMain keeps.
  virtual_reset();
  show_body = [] {
    std::fprintf(stderr, "window %s\n", window_seen_by_show && window_seen_by_show == main_window ? "kept" : "missing");
  };
  EXPECT_EXIT(WinMain(nullptr, nullptr, nullptr, 0), testing::ExitedWithCode(0), "window kept");
}
