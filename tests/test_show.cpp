// The whole show on the virtual backend: each run is a child process (the show ends
// its process), its frames checked against frames computed from the assets.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/rules.h"
#include "show/show.h"
#include "support/asset_fixtures.h"
#include "support/fixtures.h"
#include "support/mp3_fixtures.h"
#include "support/show_fixtures.h"

namespace {

std::uint32_t tick_step_max(std::uint32_t fps) { return (1000 + fps - 1) / fps; }

// The clock's k-th read.
std::uint32_t clock_read(const ShowRunOptions& o, std::uint64_t k) {
  return o.clock_start + static_cast<std::uint32_t>(k * 1000 / o.fps);
}

void expect_given_back(const ShowRun& run) {
  const VirtualDisplayStats& s = run.record->stats;
  EXPECT_TRUE(run.record->exited);
  EXPECT_EQ(s.devices_released, s.devices_created);
  EXPECT_LE(s.devices_created, 1);
  EXPECT_EQ(s.surfaces_released, s.surfaces_created);
  EXPECT_EQ(s.mode_bits, 0u);
  EXPECT_GE(s.cursor_count, 0) << "the cursor is still hidden";
  EXPECT_FALSE(s.library_loaded);
  EXPECT_FALSE(run.record->sound_dll_left);
  EXPECT_FALSE(std::filesystem::exists("sound.dll"));
}

int count_lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

TEST(FadeTable, TellingValuesAndSymmetry) {
  TempDir dir;
  write_show_assets();
  ShowRun run;
  run_show_child({.fps = 1}, run);
  ASSERT_EQ(run.status, 0) << run.error_output;
  const std::uint32_t* table = run.record->fade_table;
  struct Row { int row; std::uint32_t grey; };
  const Row rows[] = {{0, 255},   {127, 255}, {128, 254}, {129, 253}, {130, 251}, {150, 219},
                      {200, 144}, {250, 93},  {289, 75},  {300, 75},  {311, 75},  {350, 93},
                      {400, 144}, {450, 219}, {470, 251}, {471, 253}, {472, 254}, {473, 255},
                      {599, 255}};
  for (const Row& r : rows) EXPECT_EQ(table[r.row], r.grey * 0x010101u) << "row " << r.row;
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ(table[i], reference_fade(i)) << "row " << i;
    if (i >= 1) {
      EXPECT_EQ(table[i], table[600 - i]) << "row " << i;
    }
  }
}

TEST(Mmx, ThePackedOperationsHaveAPath) { EXPECT_NE(has_mmx(), 0); }

// The timeline's frames, from the fade-in to the closing, with clocks that start
// anywhere, the tick's wrap inside each of the fade-in, the scroll and both waits.
struct TimelineCase {
  const char* name;
  ShowAssetShape assets;
  std::uint32_t clock_start;
  std::uint32_t fps;
};

void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }

class Timeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(Timeline, FramesFollowTheClockAndThePosition) {
  const TimelineCase& c = GetParam();
  TempDir dir;
  ShowAssets assets = write_show_assets(c.assets);
  ShowRunOptions o{.clock_start = c.clock_start, .fps = c.fps, .sample_every = 7};
  ShowRun run;
  run_show_child(o, run);
  ASSERT_EQ(run.status, 0) << run.error_output;
  EXPECT_EQ(run.error_output, "");
  EXPECT_EQ(run.record->exit_phase, kShowSecondClosing);
  expect_given_back(run);
  const ShowRecord& r = *run.record;
  ASSERT_GE(r.frame_count, 4u);
  ASSERT_LE(r.frame_count, sizeof r.info / sizeof r.info[0]);

  // The fade-in: one pump before it, one for its start, then one per frame.
  const std::uint32_t fade_start = clock_read(o, 1);
  ASSERT_EQ(r.info[0].phase, kShowFadeIn);
  EXPECT_EQ(r.info[0].tick, clock_read(o, 2));
  std::uint32_t i = 0;
  std::uint32_t level = 0;
  for (; i < r.frame_count && r.info[i].phase == kShowFadeIn; ++i) {
    ASSERT_LT(level, 255u) << "a fade frame after the one at level 255";
    std::uint64_t elapsed = static_cast<std::uint32_t>(r.info[i].tick - fade_start);
    level = static_cast<std::uint32_t>(std::min<std::uint64_t>(255, elapsed * 255 / 3000));
    Pixel bg = assets.background.at(100, 300 - 128);
    EXPECT_EQ(r.info[i].band_probe, saturating_sub(bg, (255 - level) * 0x010101u)) << "frame " << i;
    EXPECT_EQ(r.info[i].above_probe, 0u);
    EXPECT_EQ(r.info[i].below_probe, 0u);
  }
  EXPECT_EQ(level, 255u);
  {
    std::uint64_t elapsed = static_cast<std::uint32_t>(r.info[0].tick - fade_start);
    auto first_level = static_cast<std::uint32_t>(std::min<std::uint64_t>(255, elapsed * 255 / 3000));
    EXPECT_EQ(frame_difference(run.first(kShowFadeIn), expected_fade_frame(assets, first_level)), "");
  }
  EXPECT_EQ(frame_difference(run.last(kShowFadeIn), expected_fade_frame(assets, 255)), "");

  // The scroll: every frame a step of the tune; the last one at its end.
  ASSERT_LT(i, r.frame_count);
  const std::uint32_t first_scroll = i;
  for (; i < r.frame_count && r.info[i].phase == kShowScroll; ++i) {
    if (i > first_scroll) {
      EXPECT_GE(r.info[i].position, r.info[i - 1].position);
    }
  }
  ASSERT_GT(i, first_scroll);
  const std::uint32_t last_scroll = i - 1;
  const std::uint32_t length = r.info[last_scroll].position;
  EXPECT_EQ(length, static_cast<std::uint32_t>(c.assets.tune_frames) * 2u *
                        static_cast<std::uint32_t>(c.assets.tune_channels));
  EXPECT_EQ(frame_difference(run.first(kShowScroll),
                             expected_scroll_frame(assets, r.info[first_scroll].position, length)),
            "");
  for (int k = 0; k < r.sample_count; ++k) {
    std::uint32_t index = first_scroll + 7u * static_cast<std::uint32_t>(k);
    EXPECT_EQ(frame_difference(run.sample(k),
                               expected_scroll_frame(assets, r.info[index].position, length)),
              "")
        << "scroll frame " << index << " at position " << r.info[index].position;
  }
  Frame end = expected_scroll_frame(assets, length, length);
  EXPECT_EQ(frame_difference(run.last(kShowScroll), end), "") << "text left at the tune's end";

  // The closing: nothing presented during the waits, which last their full time.
  ASSERT_EQ(r.frame_count, last_scroll + 3) << "frames presented during the waits";
  const ShowFrameInfo& first_closing = r.info[last_scroll + 1];
  const ShowFrameInfo& second_closing = r.info[last_scroll + 2];
  EXPECT_EQ(first_closing.phase, kShowFirstClosing);
  EXPECT_EQ(second_closing.phase, kShowSecondClosing);
  std::uint32_t pause = first_closing.tick - r.info[last_scroll].tick;
  std::uint32_t between = second_closing.tick - first_closing.tick;
  EXPECT_GE(pause, 5000u);
  EXPECT_LE(pause, 5000u + 2 * tick_step_max(o.fps));
  EXPECT_GE(between, 3000u);
  EXPECT_LE(between, 3000u + 2 * tick_step_max(o.fps));

  Frame closing = end;
  put_tile(closing, assets.first_closing, 0, 0);
  draw_expected_line(assets, closing, 400, 10, "Com? Tutt'acca' sta'?", 0xFF0000);
  EXPECT_EQ(frame_difference(run.first(kShowFirstClosing), closing), "");
  put_tile(closing, assets.second_closing, 672, 472);
  draw_expected_line(assets, closing, 400, 482, "GGia'... Premi ESC, va' ...", 0x0000FF);
  EXPECT_EQ(frame_difference(run.first(kShowSecondClosing), closing), "");
}

INSTANTIATE_TEST_SUITE_P(
    Show, Timeline,
    ::testing::Values(
        TimelineCase{"LineHeight20", {.line_height = 20, .line_count = 30}, 0, 60},
        TimelineCase{"LineHeight21", {.line_height = 21, .line_count = 30}, 123456, 50},
        TimelineCase{"NoLines", {.line_count = 0}, 0, 30},
        TimelineCase{"StereoTune", {.tune_frames = 44100, .tune_rate = 44100, .tune_channels = 2},
                     7, 40},
        TimelineCase{"OneFramePerSecond", {}, 0, 1},
        // (length / 256) x line height x line count passes 2^32: the offset needs 64 bits.
        TimelineCase{"LongTuneAndText",
                     {.line_height = 128, .line_count = 1000, .tune_frames = 45 * 48000,
                      .tune_rate = 48000, .tune_channels = 2},
                     0, 2},
        TimelineCase{"WrapInFadeIn", {}, 0xFFFFFFFFu - 1500, 60},
        TimelineCase{"WrapInScroll", {}, 0xFFFFFFFFu - 3600, 60},
        TimelineCase{"WrapInPause", {}, 0xFFFFFFFFu - 6500, 60},
        TimelineCase{"WrapBetweenPictures", {}, 0xFFFFFFFFu - 10500, 60}),
    [](const auto& info) { return std::string(info.param.name); });

// A scroll frame at playback position 0 puts line 0's top at row 128 and the lines
// below it one line height apart; with an 8 kHz mono tune and 100 frames a second
// the first scroll frame is 160 bytes in, below one step of the offset.
TEST(Scroll, AtPositionZeroLineZeroTopsTheBand) {
  TempDir dir;
  ShowAssets assets = write_show_assets(
      {.line_height = 20, .line_count = 20, .tune_frames = 8000, .tune_rate = 8000});
  ShowRun run;
  run_show_child({.fps = 100}, run);
  ASSERT_EQ(run.status, 0) << run.error_output;
  const Pixel* frame = run.first(kShowScroll);
  ASSERT_NE(frame, nullptr);
  Frame want = expected_fade_frame(assets, 255);
  for (int k = 0; 128 + 20 * k < 472; ++k)
    draw_expected_line(assets, want, 400, 128 + 20 * k, assets.lines[static_cast<std::size_t>(k)],
                       reference_fade(128 + 20 * k + 10), 128, 472);
  EXPECT_EQ(frame_difference(frame, want), "");
}

// A tune too short to give a scroll step shows the background with no text until
// it ends, and the show goes on to its closing.
TEST(Scroll, TuneShorterThan256BytesShowsNoText) {
  TempDir dir;
  ShowAssets assets = write_show_assets({.tune_frames = 100, .tune_rate = 8000});
  ShowRun run;
  run_show_child({.fps = 60}, run);
  ASSERT_EQ(run.status, 0) << run.error_output;
  EXPECT_EQ(run.record->exit_phase, kShowSecondClosing);
  Frame plain = expected_fade_frame(assets, 255);
  EXPECT_EQ(frame_difference(run.first(kShowScroll), plain), "");
  EXPECT_EQ(frame_difference(run.last(kShowScroll), plain), "");
}

// A line reaching above row 128 or below row 471 is cleared there in columns
// 128..671, but the rest of those rows stays as it was (black).
TEST(Scroll, LinesLeavingTheBandAreCleared) {
  TempDir dir;
  // Lines wider than the cleared columns: 90 characters of 8 pixels do not fit in a
  // results line (58 at most), so a wide glyph font does it: 20 characters of 30.
  ShowAssetShape shape{.line_height = 20, .line_count = 40};
  write_show_assets(shape);
  // 'W' becomes a white block 64 pixels wide, so a line of ten spans columns 80..719,
  // past the cleared columns on both sides.
  GlyphRects glyphs = grid_glyph_rects(8, 20);
  glyphs['W' - 32] = {0, 100, 64, 120};
  TestImage font = solid_image(kFontWidth, 120, 0);
  for (int y = 100; y < 120; ++y)
    for (int x = 0; x < 64; ++x) font.pixels[static_cast<std::size_t>(y) * kFontWidth + x] = 0xFFFFFF;
  write_file("data/font.bmp", make_bmp24(font));
  write_file("data/font.bmp.fan", make_glyph_file(glyphs));
  std::string text;
  for (int k = 0; k < shape.line_count; ++k) text += "WWWWWWWWWW\n";
  write_file("data/lmv26.txt", text + "[EOF]\n");

  ShowRun run;
  run_show_child({.fps = 60, .sample_every = 3}, run);
  ASSERT_EQ(run.status, 0) << run.error_output;
  ASSERT_GT(run.record->sample_count, 2);
  for (int k = 0; k < run.record->sample_count; ++k) {
    const Pixel* frame = run.sample(k);
    for (int row : {127 - 19, 127, 472, 472 + 19}) {
      for (int col = 0; col < kFrameWidth; ++col) {
        // Inside the cleared columns the text is gone; outside them (80..127 and
        // 672..719) the part of a line drawn there stays.
        if (col >= 128 && col <= 671) {
          ASSERT_EQ(frame[row * kFrameWidth + col], 0u) << "row " << row << " col " << col;
        }
      }
    }
  }
  // Somewhere a line hung over the band's edge, and its part outside the cleared
  // columns was left: the clearing is not a whole-row wipe.
  bool left_outside = false;
  for (int k = 0; k < run.record->sample_count; ++k)
    for (int row = 108; row < 128; ++row)
      if (run.sample(k)[row * kFrameWidth + 100] != 0) left_outside = true;
  EXPECT_TRUE(left_outside);
}

// ESC in every phase ends the show with status 0 after the shutdown.
struct EscCase {
  const char* name;
  int phase;               // where the sink sets ESC; -2: held from the start
  std::uint32_t after;     // ms after that frame
  int ends_in;             // show_phase() when the process ends
};

void PrintTo(const EscCase& c, std::ostream* os) { *os << c.name; }

class Escape : public ::testing::TestWithParam<EscCase> {};

TEST_P(Escape, EndsWithZeroAndGivesEverythingBack) {
  const EscCase& c = GetParam();
  TempDir dir;
  write_show_assets();
  ShowRunOptions o{.fps = 60, .esc_phase = c.phase, .esc_after = c.after,
                   .esc_at_start = c.phase == -2};
  if (c.phase == -2) o.esc_phase = 99;
  ShowRun run;
  run_show_child(o, run);
  EXPECT_EQ(run.status, 0) << run.error_output;
  EXPECT_EQ(run.record->exit_code, 0u);
  EXPECT_EQ(run.error_output, "");
  EXPECT_EQ(run.record->exit_phase, c.ends_in);
  expect_given_back(run);
  if (c.phase == -2) {
    EXPECT_EQ(run.record->frame_count, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Show, Escape,
    ::testing::Values(EscCase{"BeforeTheFirstFrame", -2, 0, kShowFadeIn},
                      EscCase{"FadeIn", kShowFadeIn, 1000, kShowFadeIn},
                      EscCase{"Scroll", kShowScroll, 300, kShowScroll},
                      EscCase{"Pause", kShowPause, 2000, kShowPause},
                      EscCase{"FirstClosing", kShowFirstClosing, 1000, kShowFirstClosing},
                      EscCase{"SecondClosing", kShowSecondClosing, 1000, kShowSecondClosing}),
    [](const auto& info) { return std::string(info.param.name); });

// A start-up that fails says so in one line, gives everything back (the shutdown
// runs twice, the second releasing nothing) and ends with status 1.
struct StartupCase {
  const char* name;
  void (*spoil)(VirtualDisplayConfig& display);
  const char* prefix;    // how the line begins: the step and the asset
  const char* fragment;  // a telling part of the reason, "" for any
};

namespace {

void glyph_file_with(void (*change)(GlyphRects&)) {
  GlyphRects rects = grid_glyph_rects(8, 20);
  change(rects);
  write_file("data/font.bmp.fan", make_glyph_file(rects));
}

void jpeg_of(const char* path, int width, int height) {
  write_file(path, make_jpeg(pattern_image(width, height, 4)));
}

}  // namespace

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class Startup : public ::testing::TestWithParam<StartupCase> {};

TEST_P(Startup, FailsWithOneLineAndStatusOne) {
  const StartupCase& c = GetParam();
  TempDir dir;
  write_show_assets();
  ShowRunOptions o{.fps = 60};
  c.spoil(o.display);
  ShowRun run;
  run_show_child(o, run);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.record->exit_code, 1u);
  EXPECT_EQ(count_lines(run.error_output), 1) << run.error_output;
  const std::string& line = run.error_output;
  EXPECT_EQ(line.rfind(c.prefix, 0), 0u) << line;
  EXPECT_GT(line.size(), std::string(c.prefix).size() + 1) << "no reason given: " << line;
  EXPECT_NE(line.find(c.fragment, std::string(c.prefix).size()), std::string::npos) << line;
  EXPECT_EQ(run.record->frame_count, 0u);
  expect_given_back(run);
}

#define SPOIL(body) [](VirtualDisplayConfig & display) { (void)display; body; }

INSTANTIATE_TEST_SUITE_P(
    Show, Startup,
    ::testing::Values(
        StartupCase{"NoDisplay", SPOIL(display.fail_load = true), "show: cannot open the display: ", ""},
        StartupCase{"NoSurface", SPOIL(display.fail_create_surface = true),
                    "show: cannot open the display: ", ""},
        StartupCase{"NoAudioLibrary", SPOIL(std::filesystem::remove("data/bass.dll")),
                    "show: cannot open the music: ", "bass.dll"},
        StartupCase{"AudioLibraryNotALibrary", SPOIL(write_file("data/bass.dll", std::string("MZ nonsense"))),
                    "show: cannot open the music: ", "sound.dll"},
        StartupCase{"NoTune", SPOIL(std::filesystem::remove("data/lmvend.mp3")),
                    "show: cannot open the music: ", "lmvend.mp3"},
        StartupCase{"TuneNotAnMp3", SPOIL(write_file("data/lmvend.mp3", Bytes(4000, 0))),
                    "show: cannot open the music: ", "lmvend.mp3"},
        StartupCase{"NoBackground", SPOIL(std::filesystem::remove("data/lmvend.jpg")),
                    "show: cannot load \"lmvend.jpg\": ", ""},
        StartupCase{"BackgroundNotAJpeg", SPOIL(write_file("data/lmvend.jpg", std::string("not a picture"))),
                    "show: cannot load \"lmvend.jpg\": ", "Not a JPEG file"},
        StartupCase{"BackgroundNarrow", SPOIL(jpeg_of("data/lmvend.jpg", 640, 344)),
                    "show: cannot load \"lmvend.jpg\": ", "640x344,"},
        StartupCase{"BackgroundShort", SPOIL(jpeg_of("data/lmvend.jpg", 800, 343)),
                    "show: cannot load \"lmvend.jpg\": ", "800x343,"},
        StartupCase{"NoFirstClosing", SPOIL(std::filesystem::remove("data/kobu.jpg")),
                    "show: cannot load \"kobu.jpg\": ", ""},
        StartupCase{"FirstClosingNarrow", SPOIL(jpeg_of("data/kobu.jpg", 120, 128)),
                    "show: cannot load \"kobu.jpg\": ", "120x128,"},
        StartupCase{"FirstClosingShort", SPOIL(jpeg_of("data/kobu.jpg", 128, 127)),
                    "show: cannot load \"kobu.jpg\": ", "128x127,"},
        StartupCase{"NoSecondClosing", SPOIL(std::filesystem::remove("data/nax.jpg")),
                    "show: cannot load \"nax.jpg\": ", ""},
        StartupCase{"SecondClosingWide", SPOIL(jpeg_of("data/nax.jpg", 136, 128)),
                    "show: cannot load \"nax.jpg\": ", "136x128,"},
        StartupCase{"NoFontImage", SPOIL(std::filesystem::remove("data/font.bmp")),
                    "show: cannot load \"font.bmp\": ", ""},
        StartupCase{"FontImageNarrow", SPOIL(write_file("data/font.bmp", make_bmp24(solid_image(255, 120, 0)))),
                    "show: cannot load \"font.bmp\": ", "255x120,"},
        StartupCase{"NoGlyphs", SPOIL(std::filesystem::remove("data/font.bmp.fan")),
                    "show: cannot load \"font.bmp.fan\": ", ""},
        StartupCase{"GlyphPastTheRightEdge", SPOIL(glyph_file_with([](GlyphRects& g) { g['Z' - 32].right = 257; })),
                    "show: cannot load \"font.bmp.fan\": ", "glyph of code 90 "},
        StartupCase{"GlyphBelowTheFontImage", SPOIL(glyph_file_with([](GlyphRects& g) { g[95].bottom = 121; })),
                    "show: cannot load \"font.bmp.fan\": ", "glyph of code 127 "},
        StartupCase{"GlyphLeftOfTheFontImage", SPOIL(glyph_file_with([](GlyphRects& g) { g[0].left = -1; })),
                    "show: cannot load \"font.bmp.fan\": ", "glyph of code 32 "},
        StartupCase{"LineHeightZero", SPOIL(glyph_file_with([](GlyphRects& g) { g['A' - 32].bottom = g['A' - 32].top; })),
                    "show: cannot load \"font.bmp.fan\": ", "line height 0 "},
        StartupCase{"LineHeight129", SPOIL({
                      write_file("data/font.bmp", make_bmp24(solid_image(256, 140, 0)));
                      glyph_file_with([](GlyphRects& g) { g['A' - 32] = {0, 0, 8, 129}; });
                    }),
                    "show: cannot load \"font.bmp.fan\": ", "line height 129 "},
        StartupCase{"NoText", SPOIL(std::filesystem::remove("data/lmv26.txt")),
                    "show: cannot load \"lmv26.txt\": ", ""},
        // Named assets that are no regular files are refused, never waited on.
        StartupCase{"ArchiveIsAFifo", SPOIL(mkfifo("stuff.dat", 0600)),
                    "show: cannot open the music: ", "stuff.dat is a FIFO, not a regular file"},
        StartupCase{"AudioLibraryIsAFifo", SPOIL({
                      std::filesystem::remove("data/bass.dll");
                      mkfifo("data/bass.dll", 0600);
                    }),
                    "show: cannot open the music: ", "data/bass.dll is a FIFO, not a regular file"},
        StartupCase{"BackgroundIsAFifo", SPOIL({
                      std::filesystem::remove("data/lmvend.jpg");
                      mkfifo("data/lmvend.jpg", 0600);
                    }),
                    "show: cannot load \"lmvend.jpg\": ", "data/lmvend.jpg is a FIFO, not a regular file"},
        StartupCase{"TextIsAFolder", SPOIL({
                      std::filesystem::remove("data/lmv26.txt");
                      std::filesystem::create_directory("data/lmv26.txt");
                    }),
                    "show: cannot load \"lmv26.txt\": ", "data/lmv26.txt is a folder, not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What may stand at "sound.dll" before the show starts. The show never writes through
// it: a link's target, a second name of a file, another user's file all stay as they
// were. What can be removed is replaced by a new file of the user's only, which the
// shutdown deletes; what cannot ends the start-up with one line and status 1.

namespace {

const std::string kPrecious = "precious\n";

// What "sound.dll" was when the show loaded it, seen from inside the child.
struct LoadedFile {
  bool seen;
  bool regular;
  unsigned mode;
  long long size;
};
LoadedFile* loaded_file = nullptr;

void record_loaded_file(const char* path, void*) {
  struct stat info;
  if (lstat(path, &info) != 0) return;
  *loaded_file = {true, S_ISREG(info.st_mode), static_cast<unsigned>(info.st_mode & 07777),
                  static_cast<long long>(info.st_size)};
}

// An unprivileged user of no group, and another one who owns the file in the way.
constexpr uid_t kShowUser = 65534;
constexpr uid_t kOtherUser = 65533;

void watch_the_load() { virtual_set_before_own_load(record_loaded_file, nullptr); }

void watch_the_load_as_another_user() {
  watch_the_load();
  if (setgroups(0, nullptr) != 0 || setgid(kShowUser) != 0 || setuid(kShowUser) != 0) _exit(78);
  if (access("data/bass.dll", R_OK) != 0 || access(".", W_OK | X_OK) != 0) _exit(77);
}

struct LibraryFileCase {
  const char* name;
  void (*place)(const std::string& outside);  // puts something at "sound.dll"
  const char* refusal;  // nullptr: the show starts; else the reason after "sound.dll: "
  bool as_show_user;    // the show runs as an unprivileged user (the case needs root)
  void (*left)();       // checks what is left at "sound.dll" after a refusal
  bool stays_root = false;  // with as_show_user: the case needs root, the show keeps it
};

void another_users_file_left() {
  struct stat info;
  ASSERT_EQ(lstat("sound.dll", &info), 0);
  EXPECT_EQ(info.st_uid, kOtherUser);
  EXPECT_EQ(read_file("sound.dll"), Bytes(kPrecious.begin(), kPrecious.end()));
}

void PrintTo(const LibraryFileCase& c, std::ostream* os) { *os << c.name; }

class LibraryFile : public ::testing::TestWithParam<LibraryFileCase> {};

}  // namespace

TEST_P(LibraryFile, NeverWrittenThroughAndOnlyOursDeleted) {
  const LibraryFileCase& c = GetParam();
  if (c.as_show_user && geteuid() != 0) {
    GTEST_SKIP() << "making a file of another user needs root";
  }
  TempDir dir;
  // The target of links, in a folder next to the show's.
  TempDir outside_dir;
  const std::string outside = outside_dir.path() + "/precious.txt";
  write_file(outside, kPrecious);
  std::filesystem::current_path(dir.path());
  write_show_assets();
  c.place(outside);

  void* shared = mmap(nullptr, sizeof(LoadedFile), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  loaded_file = new (shared) LoadedFile{};
  ShowRunOptions o{.esc_at_start = true};
  o.in_child = c.as_show_user && !c.stays_root ? watch_the_load_as_another_user : watch_the_load;
  ShowRun run;
  run_show_child(o, run);
  const LoadedFile seen = *loaded_file;
  munmap(shared, sizeof(LoadedFile));
  if (run.status == 77) GTEST_SKIP() << "the temporary folder is out of reach of user " << kShowUser;

  EXPECT_EQ(read_file(outside), Bytes(kPrecious.begin(), kPrecious.end()));
  if (c.refusal == nullptr) {
    EXPECT_EQ(run.status, 0) << run.error_output;
    EXPECT_EQ(run.error_output, "");
    ASSERT_TRUE(seen.seen);
    EXPECT_TRUE(seen.regular);
    EXPECT_EQ(seen.mode, 0600u);
    EXPECT_EQ(seen.size, static_cast<long long>(std::filesystem::file_size("data/bass.dll")));
    expect_given_back(run);
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::is_symlink("sound.dll", ec));
  } else {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error_output,
              std::string("show: cannot open the music: sound.dll: ") + c.refusal + "\n");
    EXPECT_FALSE(seen.seen);
    EXPECT_EQ(run.record->frame_count, 0u);
    c.left();
  }
  // Nothing was made where a dangling link pointed.
  EXPECT_FALSE(std::filesystem::exists(outside_dir.path() + "/nothing-here"));
}

INSTANTIATE_TEST_SUITE_P(
    Show, LibraryFile,
    ::testing::Values(
        LibraryFileCase{"Nothing", [](const std::string&) {}, nullptr, false, nullptr},
        LibraryFileCase{"OurOldFile",
                        [](const std::string&) { write_file("sound.dll", std::string("stale")); },
                        nullptr, false, nullptr},
        LibraryFileCase{"SecondNameOfAFileOutside",
                        [](const std::string& outside) {
                          std::filesystem::create_hard_link(outside, "sound.dll");
                        },
                        nullptr, false, nullptr},
        LibraryFileCase{"LinkToAFileOutside",
                        [](const std::string& outside) {
                          std::filesystem::create_symlink(outside, "sound.dll");
                        },
                        nullptr, false, nullptr},
        LibraryFileCase{"LinkToNothing",
                        [](const std::string& outside) {
                          std::filesystem::path p(outside);
                          std::filesystem::create_symlink(p.parent_path() / "nothing-here",
                                                          "sound.dll");
                        },
                        nullptr, false, nullptr},
        LibraryFileCase{"EmptyFolder",
                        [](const std::string&) { std::filesystem::create_directory("sound.dll"); },
                        nullptr, false, nullptr},
        LibraryFileCase{"Fifo", [](const std::string&) { mkfifo("sound.dll", 0600); }, nullptr,
                        false, nullptr},
        LibraryFileCase{"FolderWithFiles",
                        [](const std::string&) { write_file("sound.dll/kept", kPrecious); },
                        "cannot remove the folder of that name: Directory not empty", false,
                        [] { EXPECT_EQ(read_file("sound.dll/kept"), Bytes(kPrecious.begin(), kPrecious.end())); }},
        LibraryFileCase{"AnotherUsersFileInAStickyFolder",
                        [](const std::string&) {
                          write_file("sound.dll", kPrecious);
                          if (chown("sound.dll", kOtherUser, kOtherUser) != 0 ||
                              chmod(".", 01777) != 0)
                            throw std::runtime_error("cannot hand the file to another user");
                        },
                        "belongs to another user (uid 65533): left as it is", true,
                        another_users_file_left},
        // Root ignores the sticky bit, and still leaves it alone.
        LibraryFileCase{"AnotherUsersFileInAStickyFolderAsRoot",
                        [](const std::string&) {
                          write_file("sound.dll", kPrecious);
                          if (chown("sound.dll", kOtherUser, kOtherUser) != 0 ||
                              chmod(".", 01777) != 0)
                            throw std::runtime_error("cannot hand the file to another user");
                        },
                        "belongs to another user (uid 65533): left as it is", true,
                        another_users_file_left, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl+C or SIGTERM during the start-up: the step in hand (here the music) finishes,
// the start-up goes no further and the show ends through its shutdown with status 0.
// The background is missing, so a start-up that went on would say so.
class StartupSignal : public ::testing::TestWithParam<int> {};

namespace {

int startup_signal = 0;

void signal_before_the_load() {
  virtual_set_before_own_load([](const char*, void*) { std::raise(startup_signal); }, nullptr);
}

}  // namespace

TEST_P(StartupSignal, EndsTheStartUpAfterTheStepInHandWithStatus0) {
  TempDir dir;
  write_show_assets();
  std::filesystem::remove("data/lmvend.jpg");
  startup_signal = GetParam();
  ShowRunOptions o{};
  o.in_child = signal_before_the_load;
  ShowRun run;
  run_show_child(o, run);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.record->exit_code, 0u);
  EXPECT_EQ(run.error_output, "");
  EXPECT_EQ(run.record->exit_phase, kShowStartup);
  EXPECT_EQ(run.record->frame_count, 0u);
  expect_given_back(run);
}

INSTANTIATE_TEST_SUITE_P(Show, StartupSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT    ? "Int"
                                              : info.param == SIGTERM ? "Term"
                                                                      : "Hup");
                         });
