// The display on the virtual device: which mode and converter it takes, what it
// refuses, what close gives back after every way open can fail, and what reaches
// the screen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/reason.h"
#include "frame/frame.h"
#include "picture/convert.h"
#include "picture/display.h"
#include "platform/ddraw.h"
#include "platform/virtual/virtual.h"

// The frame's window code comes with show_core; the show itself is not wanted here.
void run_show() {}

namespace {

// A stored frame owns its pixels in the vector, so a test can read them after later presents have
// written to the surface. header.bytes is null in a stored copy.
struct CapturedFrame {
  VirtualFrame header;
  std::vector<std::uint8_t> bytes;
};

// Holds the frames shown since the last clear, so its size also counts how many presents reached
// the screen.
std::vector<CapturedFrame> captured;

// Copies pitch times height bytes, so the gap after each row comes along and the pitch test can
// look at it. A 5 x 4 frame at 32 bits with 7 extra bytes per row has a pitch of 27 and gives 108
// bytes.
void capture(const VirtualFrame& frame, void*) {
  CapturedFrame copy{frame, {}};
  copy.bytes.assign(frame.bytes, frame.bytes + static_cast<std::size_t>(frame.pitch) * frame.height);
  copy.header.bytes = nullptr;
  captured.push_back(std::move(copy));
}

// A small frame whose pixels differ in every channel, top byte included.
std::vector<Pixel> test_frame(int width, int height) {
  std::vector<Pixel> frame(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // The cast keeps the low 32 bits of the product: pixel 0 is 0x9E3779B9 and pixel 1 is
    // 0x3C6EF372. The factor is odd, so no two pixels of a small frame are equal, and i + 1 keeps
    // the first one from being zero.
    frame[i] = static_cast<Pixel>(0x9E3779B9u * (i + 1));
  }
  return frame;
}

// Bytes the given converter writes for each row, and where the rows end.
void expect_rows(const CapturedFrame& got, const std::vector<Pixel>& frame, int width, int height,
                 PixelConverter converter, int bytes_per_pixel) {
  // A failed ASSERT returns from this helper only, before the memcmp below could run past the
  // captured bytes. The calling test goes on.
  ASSERT_EQ(got.header.width, width);
  ASSERT_EQ(got.header.height, height);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * bytes_per_pixel);
  for (int y = 0; y < height; ++y) {
    // The expected bytes come from the converter itself. This proves which converter was taken and
    // where each row lies, not that the channel arithmetic is right.
    converter(frame.data() + static_cast<std::size_t>(y) * width, row.data(),
              static_cast<std::uint32_t>(width));
    // Rows are found by the pitch the device reported, while only width times bytes_per_pixel
    // bytes are compared, so a gap after the row does not matter here.
    const std::uint8_t* line = got.bytes.data() + static_cast<std::size_t>(y) * got.header.pitch;
    EXPECT_EQ(0, std::memcmp(line, row.data(), row.size())) << "row " << y;
  }
}

class Display : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink goes in after the reset. The loops below that reset and then present keep the same
    // order.
    virtual_reset();
    virtual_set_frame_sink(capture, nullptr);
    captured.clear();
    reason_clear();
    // A made-up handle that is not null; no window is created for it.
    main_window = reinterpret_cast<HWND>(std::uintptr_t{0x5150});
  }
  void TearDown() override {
    // Runs even when an ASSERT has left the test early with the display still open. A second close
    // after a test's own close releases nothing more, it only shows the cursor again, and the
    // reset that follows clears that count.
    display_close();
    virtual_reset();
  }
};

// Five bits per channel, with the top bit of the 16 unused. The bit count is still 16, so only the
// masks tell it from 5-6-5.
constexpr VirtualSurfaceFormat kFormat555{DDPF_RGB, 16, 0x7C00, 0x03E0, 0x001F};

struct ModeCase {
  const char* name;
  bool accept32, accept24, accept16;
  // A bit count of 0 means the device keeps its default 16-bit format, which the 5-6-5 row relies
  // on.
  VirtualSurfaceFormat format16;
  std::uint32_t bits;  // 0: open fails
  PixelConverter converter;
  int bytes_per_pixel;
  // Expected tries at 32, 24 and 16 bits, in that order.
  int attempts[3];
};

// Depths are tried from deepest to shallowest and the search stops at the first one accepted. A
// device refusing 32 bits therefore shows {1, 1, 0}, and one refusing all three shows {1, 1, 1}.
const ModeCase mode_cases[] = {
    {"all depths: 32", true, true, true, {}, 32, convert_row_32, 4, {1, 0, 0}},
    {"only 32 and 16: 32", true, false, true, {}, 32, convert_row_32, 4, {1, 0, 0}},
    {"refusing 32: 24", false, true, true, {}, 24, convert_row_24, 3, {1, 1, 0}},
    {"only 16 with 5-6-5", false, false, true, {}, 16, convert_row_565, 2, {1, 1, 1}},
    {"only 16 with 5-5-5", false, false, true, kFormat555, 16, convert_row_555, 2, {1, 1, 1}},
    {"none", false, false, false, {}, 0, nullptr, 0, {1, 1, 1}},
};

TEST_F(Display, TakesTheDeepestModeAndItsConverter) {
  const int width = 7, height = 3;
  const std::vector<Pixel> frame = test_frame(width, height);
  for (const ModeCase& c : mode_cases) {
    SCOPED_TRACE(c.name);
    // The attempt counters must start from zero for each case, or the tries of earlier cases would
    // be added to this one.
    virtual_reset();
    virtual_set_frame_sink(capture, nullptr);
    captured.clear();
    VirtualDisplayConfig config;
    config.accept32 = c.accept32;
    config.accept24 = c.accept24;
    config.accept16 = c.accept16;
    if (c.format16.bits) config.format16 = c.format16;
    virtual_set_display(config);

    ASSERT_EQ(display_open("title", width, height), c.bits ? 1 : 0);
    VirtualDisplayStats stats = virtual_display_stats();
    EXPECT_EQ(stats.mode_bits, c.bits);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stats.mode_attempts[i], c.attempts[i]) << i;
    if (c.bits) {
      ASSERT_EQ(display_present(frame.data()), 1);
      ASSERT_EQ(captured.size(), 1u);
      EXPECT_EQ(captured[0].header.bits, c.bits);
      // With the default configuration rows are packed: 7 pixels at 24 bits give a pitch of 21,
      // not rounded up to a multiple of 4.
      EXPECT_EQ(captured[0].header.pitch, width * c.bytes_per_pixel);
      expect_rows(captured[0], frame, width, height, c.converter, c.bytes_per_pixel);
    } else {
      EXPECT_STREQ(reason_get(), "no 7x3 mode at 32, 24 or 16 bits");
    }
    display_close();
  }
}

struct RefusedCase {
  const char* name;
  VirtualSurfaceFormat format32;
  const char* reason_start;
};

// Each format is what the surface reports after a 32-bit mode was set. The converter follows the
// reported flags, bit count and masks, not the depth that was asked for, so a surface reporting 24
// bits in that mode is judged as 24 bits.
const RefusedCase refused_cases[] = {
    {"32 bits, red in the low byte", {DDPF_RGB, 32, 0x000000FF, 0x0000FF00, 0x00FF0000},
     "unsupported pixel format: 32 bits"},
    {"palettised", {DDPF_PALETTEINDEXED8, 8, 0, 0, 0}, "unsupported pixel format: not RGB"},
    {"not RGB, masks that would match", {DDPF_FOURCC, 32, 0x00FF0000, 0x0000FF00, 0x000000FF},
     "unsupported pixel format: not RGB"},
    {"RGB flag, 24-bit count", {DDPF_RGB, 24, 0x000000FF, 0x0000FF00, 0x00FF0000},
     "unsupported pixel format: 24 bits"},
    {"RGB flag, 15-bit count", {DDPF_RGB, 15, 0x7C00, 0x03E0, 0x001F},
     "unsupported pixel format: 15 bits"},
};

TEST_F(Display, RefusesFormatsWithoutAConverter) {
  for (const RefusedCase& c : refused_cases) {
    SCOPED_TRACE(c.name);
    VirtualDisplayConfig config;
    config.format32 = c.format32;
    virtual_set_display(config);
    EXPECT_EQ(display_open("title", 8, 2), 0);
    // rfind with position 0 can match only at the very start, so this is a prefix test and the
    // rest of the message stays free.
    EXPECT_EQ(std::string(reason_get()).rfind(c.reason_start, 0), 0u) << reason_get();
    // The mode that was set is not traded for another depth.
    EXPECT_EQ(virtual_display_stats().mode_bits, 32u);
    EXPECT_EQ(virtual_display_stats().mode_attempts[1], 0);
    display_close();
  }
}

TEST_F(Display, AlphaPixelsAndAlphaMaskAreNotLookedAt) {
  VirtualDisplayConfig config;
  // An extra flag beside DDPF_RGB must not matter, so the RGB check has to test that one bit.
  // Comparing the whole flags word with DDPF_RGB would refuse this surface.
  config.format32.flags = DDPF_RGB | DDPF_ALPHAPIXELS;
  virtual_set_display(config);
  EXPECT_EQ(display_open("title", 4, 4), 1);
}

// A failed display_open keeps what it had taken so far, and the caller must still call
// display_close. The three bools say what is held between those two calls.
struct FailureCase {
  const char* name;
  void (*configure)(VirtualDisplayConfig&);
  int result;
  bool library, device, surface;  // held after the open
  std::uint32_t mode_bits;
};

// The rows follow the steps of the open: library, entry point, object, exclusive use, mode,
// surface, pixel format. Each later failure holds at least as much as the one before, so a missing
// release shows at the step that took the object.
const FailureCase failure_cases[] = {
    {"library does not load", [](VirtualDisplayConfig& c) { c.fail_load = true; }, 0,
     false, false, false, 0},
    {"no DirectDrawCreate", [](VirtualDisplayConfig& c) { c.no_direct_draw_create = true; }, 0,
     true, false, false, 0},
    {"object not created", [](VirtualDisplayConfig& c) { c.fail_create = true; }, 0,
     true, false, false, 0},
    {"exclusive use refused", [](VirtualDisplayConfig& c) { c.fail_cooperative_level = true; }, 0,
     true, true, false, 0},
    {"no mode",
     [](VirtualDisplayConfig& c) { c.accept32 = c.accept24 = c.accept16 = false; }, 0,
     true, true, false, 0},
    {"surface not created", [](VirtualDisplayConfig& c) { c.fail_create_surface = true; }, 0,
     true, true, false, 32},
    {"pixel format unreadable", [](VirtualDisplayConfig& c) { c.fail_get_pixel_format = true; },
     0, true, true, true, 32},
    {"format not RGB", [](VirtualDisplayConfig& c) { c.format32.flags = 0; }, 0,
     true, true, true, 32},
    {"no converter", [](VirtualDisplayConfig& c) { c.format32.red_mask = 0xFF; }, 0,
     true, true, true, 32},
    {"opens", [](VirtualDisplayConfig&) {}, 1, true, true, true, 32},
};

TEST_F(Display, CloseGivesBackExactlyWhatOpenTook) {
  for (const FailureCase& c : failure_cases) {
    SCOPED_TRACE(c.name);
    virtual_reset();
    // Without this the check for a non-empty reason could pass on the text left by the case
    // before.
    reason_clear();
    VirtualDisplayConfig config;
    c.configure(config);
    virtual_set_display(config);

    EXPECT_EQ(display_open("title", 800, 600), c.result);
    if (c.result == 0) {
      EXPECT_STRNE(reason_get(), "");
    }
    VirtualDisplayStats s = virtual_display_stats();
    EXPECT_EQ(s.cursor_count, -1);  // hidden before anything could fail
    EXPECT_EQ(s.library_loaded, c.library);
    EXPECT_EQ(s.devices_created, c.device ? 1 : 0);
    EXPECT_EQ(s.surfaces_created, c.surface ? 1 : 0);
    EXPECT_EQ(s.devices_released + s.surfaces_released, 0);  // nothing given back yet
    EXPECT_EQ(s.mode_bits, c.mode_bits);

    display_close();
    s = virtual_display_stats();
    EXPECT_FALSE(s.library_loaded);
    EXPECT_EQ(s.devices_released, s.devices_created);
    EXPECT_EQ(s.surfaces_released, s.surfaces_created);
    // Zero means the mode that open set has been given back.
    EXPECT_EQ(s.mode_bits, 0u);
    EXPECT_EQ(s.cursor_count, 0);

    display_close();  // finds nothing to release and only shows the cursor
    VirtualDisplayStats again = virtual_display_stats();
    EXPECT_EQ(again.devices_released, s.devices_released);
    EXPECT_EQ(again.surfaces_released, s.surfaces_released);
    // The cursor is a counter, not a switch, and each close adds one: -1 after the open, 0 after
    // the first close, 1 after the second. Releases are guarded against repetition, the cursor
    // count is not.
    EXPECT_EQ(again.cursor_count, 1);
  }
}

TEST(ChoosePixelConverter, MatchesTheFourFormatsExactly) {
  struct Row {
    std::uint32_t bits, red, green, blue;
    PixelConverter expected;
  };
  // The refused rows are near misses: red and blue swapped, masks of one depth with the bit count
  // of another, a blue mask one bit too wide (0x3F), and the 5-5-5 masks with a count of 15. Bit
  // count and all three masks must match together.
  const Row rows[] = {
      {32, 0x00FF0000, 0x0000FF00, 0x000000FF, convert_row_32},
      {24, 0x00FF0000, 0x0000FF00, 0x000000FF, convert_row_24},
      {16, 0x0000F800, 0x000007E0, 0x0000001F, convert_row_565},
      {16, 0x00007C00, 0x000003E0, 0x0000001F, convert_row_555},
      {32, 0x000000FF, 0x0000FF00, 0x00FF0000, nullptr},
      {24, 0x000000FF, 0x0000FF00, 0x00FF0000, nullptr},
      {32, 0x0000F800, 0x000007E0, 0x0000001F, nullptr},
      {16, 0x00FF0000, 0x0000FF00, 0x000000FF, nullptr},
      {15, 0x00007C00, 0x000003E0, 0x0000001F, nullptr},
      {16, 0x0000001F, 0x000007E0, 0x0000F800, nullptr},
      {16, 0x0000F800, 0x000007E0, 0x0000003F, nullptr},
      {8, 0, 0, 0, nullptr},
      {0, 0, 0, 0, nullptr},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(choose_pixel_converter(r.bits, r.red, r.green, r.blue), r.expected)
        << r.bits << " bits " << std::hex << r.red << " " << r.green << " " << r.blue;
  }
}

TEST_F(Display, RowsStartOnePitchApartAndLeaveTheGapAlone) {
  // An odd gap gives pitches of 27, 22 and 17 bytes, none a multiple of its pixel size, so
  // stepping rows by whole pixels instead of bytes would fail.
  const int width = 5, height = 4, extra = 7;
  // White turns into colour bytes of 0xFF, which cannot be mistaken for the 0xCD filler if a
  // converter writes too far.
  const std::vector<Pixel> frame(static_cast<std::size_t>(width) * height, 0x00FFFFFF);
  const struct {
    bool accept32, accept24;
    int bytes_per_pixel;
    PixelConverter converter;
  } depths[] = {{true, true, 4, convert_row_32},
                {false, true, 3, convert_row_24},
                {false, false, 2, convert_row_565}};
  for (const auto& d : depths) {
    SCOPED_TRACE(d.bytes_per_pixel);
    virtual_reset();
    virtual_set_frame_sink(capture, nullptr);
    captured.clear();
    VirtualDisplayConfig config;
    config.accept32 = d.accept32;
    config.accept24 = d.accept24;
    config.extra_pitch = extra;
    virtual_set_display(config);
    ASSERT_EQ(display_open("title", width, height), 1);
    ASSERT_EQ(display_present(frame.data()), 1);
    ASSERT_EQ(captured.size(), 1u);
    const CapturedFrame& got = captured[0];
    const int row_bytes = width * d.bytes_per_pixel;
    ASSERT_EQ(got.header.pitch, row_bytes + extra);
    expect_rows(got, frame, width, height, d.converter, d.bytes_per_pixel);
    // A new virtual surface is filled with 0xCD; the gap after each row must keep it.
    for (int y = 0; y < height; ++y) {
      for (int x = row_bytes; x < got.header.pitch; ++x) {
        EXPECT_EQ(got.bytes[static_cast<std::size_t>(y) * got.header.pitch + x], 0xCD)
            << "row " << y << " byte " << x;
      }
    }
    display_close();
  }
}

TEST_F(Display, AFailedLockSkipsTheFrameAndTheNextPresentLocksAgain) {
  VirtualDisplayConfig config;
  // Locks are counted from 0, so the first succeeds and each one from the second on fails.
  config.lock_fails_from = 1;
  virtual_set_display(config);
  ASSERT_EQ(display_open("title", 6, 2), 1);
  const std::vector<Pixel> frame = test_frame(6, 2);

  EXPECT_EQ(display_present(frame.data()), 1);
  EXPECT_EQ(display_present(frame.data()), 0);
  EXPECT_EQ(display_present(frame.data()), 0);
  VirtualDisplayStats s = virtual_display_stats();
  // A failed lock is counted apart and must not be followed by an unlock: three presents give one
  // lock, two failures and one unlock.
  EXPECT_EQ(s.locks, 1);
  EXPECT_EQ(s.failed_locks, 2);
  EXPECT_EQ(s.unlocks, 1);
  EXPECT_EQ(captured.size(), 1u);

  // The surface comes back: the very next present locks and shows the frame.
  config.lock_fails_from = -1;
  // The new configuration takes effect while the display is open, so recovery needs no close and
  // reopen.
  virtual_set_display(config);
  EXPECT_EQ(display_present(frame.data()), 1);
  s = virtual_display_stats();
  EXPECT_EQ(s.locks, 2);
  EXPECT_EQ(s.unlocks, 2);
  ASSERT_EQ(captured.size(), 2u);
  // The index counts frames shown, not calls of display_present: this was the fourth call but the
  // second frame.
  EXPECT_EQ(captured[1].header.index, 1u);
  expect_rows(captured[1], frame, 6, 2, convert_row_32, 4);
}

// The hook runs before the present writes: the surface still holds the frame shown last.
std::vector<std::vector<std::uint8_t>> seen_at_lock;
// Points into the device's own surface and is kept after the sink returns. A copy would hide a
// write made before the lock, which is what the test looks for.
const std::uint8_t* last_bytes = nullptr;
std::size_t last_size = 0;

void remember(const VirtualFrame& frame, void*) {
  last_bytes = frame.bytes;
  last_size = static_cast<std::size_t>(frame.pitch) * frame.height;
}

// Copies the surface as it stands at the moment of the lock, or records an empty vector when no
// frame has been shown yet.
void at_lock(void*) {
  seen_at_lock.emplace_back(last_bytes ? std::vector<std::uint8_t>(last_bytes, last_bytes + last_size)
                                       : std::vector<std::uint8_t>{});
}

TEST_F(Display, TheLockHookSeesThePreviousFrameUntouched) {
  // The fixture does not clear these globals, so the test does it itself before the hook can run.
  seen_at_lock.clear();
  last_bytes = nullptr;
  virtual_set_frame_sink(remember, nullptr);
  virtual_set_lock_hook(at_lock, nullptr);
  ASSERT_EQ(display_open("title", 5, 2), 1);
  // The second frame is the first one reversed, so the two differ and an early write of it would
  // show up in seen_at_lock[1].
  std::vector<Pixel> first = test_frame(5, 2), second(first.rbegin(), first.rend());
  ASSERT_EQ(display_present(first.data()), 1);
  ASSERT_EQ(display_present(second.data()), 1);
  ASSERT_EQ(seen_at_lock.size(), 2u);
  EXPECT_TRUE(seen_at_lock[0].empty());
  std::vector<std::uint8_t> want(first.size() * 4);
  // The whole frame is converted as a single row of 10 pixels, 40 bytes. That matches the surface
  // only because the default pitch leaves no gap.
  convert_row_32(first.data(), want.data(), static_cast<std::uint32_t>(first.size()));
  EXPECT_EQ(seen_at_lock[1], want);
  // A reset forgets the hook.
  virtual_reset();
  display_close();
  virtual_set_display(VirtualDisplayConfig{});
  ASSERT_EQ(display_open("title", 5, 2), 1);
  ASSERT_EQ(display_present(first.data()), 1);
  EXPECT_EQ(seen_at_lock.size(), 2u);
}

TEST_F(Display, EachFrameCarriesItsIndexAndTheLastTick) {
  // The clock starts at 1000 and 50 calls make up a second, so each GetTickCount call after the
  // first moves it on by 20 ms.
  virtual_set_clock(1000, 50);
  ASSERT_EQ(display_open("title", 3, 3), 1);
  const std::vector<Pixel> frame = test_frame(3, 3);
  std::vector<std::uint32_t> ticks;
  for (int i = 0; i < 3; ++i) {
    GetTickCount();
    GetTickCount();
    ticks.push_back(virtual_last_tick());
    ASSERT_EQ(display_present(frame.data()), 1);
  }
  ASSERT_EQ(captured.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(captured[i].header.index, i);
    EXPECT_EQ(captured[i].header.tick, ticks[i]);
    EXPECT_EQ(captured[i].header.red_mask, 0x00FF0000u);
  }
  // The sixth call gives 1000 + 5 * 20 = 1100, after 1020 and 1060 for the earlier frames. A
  // GetTickCount call inside display_present would push this higher.
  EXPECT_EQ(ticks[2], 1000u + 5 * 1000 / 50);
}

}  // namespace
