// show-render run as a program on asset sets made in code: its frames, log and video
// checked against the clock rule and against frames computed here.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/mp3_fixtures.h"
#include "support/show_fixtures.h"
#include "options.h"
#include "yuv.h"

namespace {

struct Command {
  int status = -1;
  std::string out, err;
};

// Runs show-render in the working folder; env is put in front ("PATH=... ").
Command render(const std::string& args, const std::string& env = "") {
  std::string command = env + " '" + bin_path("show-render") + "' " + args +
                        " >render.out 2>render.err </dev/null";
  int raw = std::system(command.c_str());
  Command result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  Bytes out = read_file("render.out"), err = read_file("render.err");
  result.out.assign(out.begin(), out.end());
  result.err.assign(err.begin(), err.end());
  return result;
}

std::string run_text(const std::string& command) {
  std::string full = command + " 2>/dev/null";
  std::FILE* pipe = popen(full.c_str(), "r");
  std::string text;
  if (!pipe) return text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  pclose(pipe);
  return text;
}

struct LogRow {
  std::uint32_t frame, tick, position;
  bool operator==(const LogRow&) const = default;
};

std::vector<LogRow> read_log(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::vector<LogRow> rows;
  std::getline(in, line);
  EXPECT_EQ(line, "frame,tick,position");
  while (std::getline(in, line)) {
    LogRow row{};
    unsigned long a, b, c;
    EXPECT_EQ(std::sscanf(line.c_str(), "%lu,%lu,%lu", &a, &b, &c), 3) << line;
    row.frame = static_cast<std::uint32_t>(a);
    row.tick = static_cast<std::uint32_t>(b);
    row.position = static_cast<std::uint32_t>(c);
    rows.push_back(row);
  }
  return rows;
}

// The show as the clock rule plays it: every read of the tick advances the clock,
// and each phase reads it as the timeline does. Ticks are elapsed from the start.
struct ShowModel {
  std::vector<LogRow> rows;      // tick elapsed from the start
  std::vector<std::uint32_t> levels;  // fade level of each fade frame
  std::size_t fade_frames = 0, scroll_frames = 0;
  std::uint32_t playback = 0;    // tick of the read before the tune started
  std::uint32_t end = 0;         // tick of the read that saw ESC
  std::uint32_t length = 0;      // the tune's length in bytes
};

ShowModel model_show(std::uint32_t fps, const ShowAssetShape& shape, std::uint32_t hold_ms) {
  ShowModel m;
  std::uint64_t k = 0;
  auto read = [&] { return static_cast<std::uint32_t>(k++ * 1000 / fps); };
  auto present = [&](std::uint32_t tick, std::uint32_t position) {
    m.rows.push_back({static_cast<std::uint32_t>(m.rows.size()), tick, position});
  };
  read();  // the pump before the fade-in
  const std::uint32_t fade_start = read();
  std::uint32_t tick, level;
  do {
    tick = read();
    level = std::min<std::uint32_t>(255, (tick - fade_start) * 255 / 3000);
    m.levels.push_back(level);
    present(tick, 0);
  } while (level < 255);
  m.fade_frames = m.rows.size();
  m.playback = tick;
  const std::uint32_t frame_bytes = 2u * static_cast<std::uint32_t>(shape.tune_channels);
  m.length = shape.tune_frames * frame_bytes;
  std::uint32_t position;
  do {
    tick = read();
    std::uint64_t frames = static_cast<std::uint64_t>(tick - m.playback) * shape.tune_rate / 1000;
    position = static_cast<std::uint32_t>(std::min<std::uint64_t>(m.length, frames * frame_bytes));
    present(tick, position);
  } while (position < m.length);
  m.scroll_frames = m.rows.size() - m.fade_frames;
  for (std::uint32_t wait : {5000u, 3000u}) {
    const std::uint32_t until = read() + wait;
    do tick = read();
    while (tick < until);
    present(tick, position);
  }
  const std::uint32_t esc = tick + hold_ms;
  do m.end = read();
  while (m.end < esc);
  return m;
}

// A PNG as 0x00RRGGBB pixels; empty when it is not an 800x600 RGB picture.
std::vector<Pixel> read_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<Pixel> pixels;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return pixels;
  bool right = image.width == 800 && image.height == 600 && image.format == PNG_FORMAT_RGB;
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) || !right) return pixels;
  pixels.resize(800 * 600);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<Pixel>(rgb[3 * i]) << 16 | static_cast<Pixel>(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
  }
  return pixels;
}

std::string frame_name(const std::string& dir, std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "/%06zu.png", index);
  return dir + name;
}

std::size_t count_files(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

// The files in a folder other than render.out and render.err.
std::vector<std::string> left_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name != "render.out" && name != "render.err") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

constexpr std::uint32_t kHoldMs = 500;
const std::string kHold = " --hold 0.5 -q";

// One asset set shared by the rendering tests of a process: a short tune and a few lines.
ShowAssetShape small_spec() {
  ShowAssetShape shape;
  shape.line_height = 20;
  shape.line_count = 30;
  shape.tune_frames = 22050;
  shape.tune_rate = 22050;
  shape.tune_channels = 1;
  return shape;
}

TEST(RenderOptions, BadOptionsGiveUsageAndStatus2) {
  TempDir dir;
  const char* cases[] = {
      "--fps 0", "--fps 1001", "--fps 6x", "--fps", "--start-tick 4294967296", "--start-tick -1",
      "--esc-at 99999999999", "--depth 8", "--depth 32x", "--range 5:3", "--range 5",
      "--frames f --range :3", "--range 1:2", "--hold -1", "--hold x", "--bogus", "extra",
      "--quiet=1", "--log", "-o", "-o show.avi", "-o mp4", "--video=show.mkv",
      "--jobs 0", "--jobs 257", "--jobs x", "--size 1920", "--size 1921x1080", "--size 1080", "--size 1080i",
      "--size 1920x1081", "--size 14x600", "--size 800x8194", "--size -800x600", "--smooth=1",
  };
  for (const char* args : cases) {
    Command c = render(args);
    EXPECT_EQ(c.status, 2) << args;
    // The reason and one hint, not the whole help.
    EXPECT_EQ(c.err.rfind("show-render: ", 0), 0u) << args << ": " << c.err;
    EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), 2) << args << ": " << c.err;
    EXPECT_NE(c.err.find("\nusage: show-render [options]; show-render --help lists them\n"), std::string::npos)
        << args << ": " << c.err;
    EXPECT_FALSE(file_exists("sound.dll")) << args;
  }
  Command help = render("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--frames DIR"), std::string::npos);
  Command version = render("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("show-render ", 0), 0u) << version.out;
}

// A failed start-up writes nothing: an earlier log stays as it was.
// Video sizes by their names, in any case.
TEST(RenderOptions, SizeNames) {
  struct Case { const char* name; int width, height; };
  const Case cases[] = {{"720p", 1280, 720}, {"1080p", 1920, 1080}, {"1080P", 1920, 1080},
                        {"1440p", 2560, 1440}, {"2160p", 3840, 2160}, {"4k", 3840, 2160}, {"4K", 3840, 2160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = "show-render", option = "--size", value = c.name;
    char* argv[] = {program.data(), option.data(), value.data(), nullptr};
    RenderOptions options;
    std::string error;
    ASSERT_EQ(render_parse_options(3, argv, options, error), kRenderRun) << error;
    EXPECT_EQ(options.width, c.width);
    EXPECT_EQ(options.height, c.height);
  }
}

TEST(RenderRun, FailedStartUpEndsWithTheShowsStatusAndMessage) {
  TempDir dir;
  write_file("log.csv", std::string("earlier\n"));
  Command c = render("--frames f --log log.csv -q");
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("show: "), std::string::npos) << c.err;
  EXPECT_EQ(read_file("log.csv"), Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r', '\n'}));
  EXPECT_EQ(count_files("f"), 0u);
  EXPECT_EQ(count_files("."), 3u);  // log.csv, render.out, render.err
  EXPECT_FALSE(file_exists("sound.dll"));
}

TEST(RenderRun, VideoWithoutFfmpegIsAClearError) {
  TempDir dir;
  write_show_assets(small_spec());
  Command c = render("-o show.mp4 -q", "PATH=/nonexistent");
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("ffmpeg"), std::string::npos) << c.err;
  EXPECT_FALSE(file_exists("show.mp4"));
  EXPECT_FALSE(file_exists("sound.dll"));
}

// An output that cannot be made ends the render with status 1 and says why; the show
// still shuts down (no "sound.dll" left) and no temporary files stay behind.
TEST(RenderRun, OutputFailuresEndWithStatus1) {
  TempDir dir;
  write_show_assets(small_spec());
  write_file("plain", std::string("not a folder"));
  std::filesystem::create_directories("busy/000003.png");
  std::filesystem::create_directories("tmp");
  struct Case { const char* args; const char* message; };
  const Case cases[] = {
      {"--frames plain", "cannot make the folder plain"},
      {"--log missing/log.csv", "cannot write missing/log.csv"},
      {"--frames busy", "cannot write busy/000003.png"},
      {"-o missing/show.mp4 --frames early", "cannot write missing/show.mp4: cannot create a file in missing/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Command run = render(std::string(c.args) + kHold, "TMPDIR=tmp");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("show-render: ", 0), 0u) << run.err;
    EXPECT_FALSE(file_exists("sound.dll"));
    EXPECT_TRUE(std::filesystem::is_empty("tmp"));
  }
  // A video that cannot be written is known before the show runs: no frame was made.
  EXPECT_EQ(count_files("early"), 0u);
  // ESC before the first frame: a short black video (under a name ffmpeg could take for
  // an option), or none when the clock never moved.
  Command early = render("-o -early.mp4 --esc-at 20 -q", "TMPDIR=tmp");
  EXPECT_EQ(early.status, 0) << early.err;
  EXPECT_TRUE(file_exists("-early.mp4"));
  Command none = render("-o none.mp4 --esc-at 0 -q", "TMPDIR=tmp");
  EXPECT_EQ(none.status, 1);
  EXPECT_FALSE(file_exists("none.mp4"));
  EXPECT_TRUE(std::filesystem::is_empty("tmp"));
}

// Under an address-space limit the buffers and threads of the PNG writers may not be
// had: the render then fails with one line and leaves nothing, it never aborts. (An
// AddressSanitizer build reserves more address space than any of these limits.)
TEST(RenderRun, AMemoryLimitFailsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limits tried";
#endif
  TempDir dir;
  write_show_assets(small_spec());
  std::filesystem::create_directories("tmp");
  int out_of_memory = 0;
  for (int megabytes : {30, 40, 50, 60, 80, 100, 150, 200, 400}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    std::filesystem::remove_all("f");
    Command run = render("--frames f --log log.csv --esc-at 1000 -q",
                         "ulimit -v " + std::to_string(megabytes * 1024) + "; TMPDIR=tmp timeout -k 5 60");
    ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status << ": " << run.err;
    if (run.status == 1) {
      const std::size_t last = run.err.rfind("show", run.err.size() - 1);
      ASSERT_NE(last, std::string::npos) << run.err;
      const std::string line = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
      EXPECT_TRUE(line.rfind("show-render: out of memory", 0) == 0 || line.rfind("show: ", 0) == 0) << run.err;
      out_of_memory += line.rfind("show-render: out of memory", 0) == 0;
      EXPECT_FALSE(file_exists("log.csv"));
    }
    EXPECT_FALSE(file_exists("sound.dll"));
    EXPECT_TRUE(std::filesystem::is_empty("tmp"));
    std::vector<std::string> left = left_in(".");
    left.erase(std::remove_if(left.begin(), left.end(), [](const std::string& n) { return n == "f" || n == "log.csv"; }),
               left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"data", "tmp"}));
  }
  EXPECT_GT(out_of_memory, 0) << "no limit tried made the PNG writers run short";
}

// Standard output names what was written, or says that nothing was.
TEST(RenderRun, SaysWhatItWrote) {
  TempDir dir;
  write_show_assets(small_spec());
  struct Case { const char* args; const char* said; };
  const Case cases[] = {
      {"", "nothing written (give -o FILE.mp4, --frames DIR or --log FILE)"},
      {"--log log.csv", "wrote the log log.csv ("},
      {"--frames f --range 0:1", "wrote 2 PNG frames to f/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Command run = render(std::string(c.args) + kHold);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
  }
}

// A folder the show cannot write sound.dll to is rendered from a working folder
// linked to its assets: the same frames, nothing left in either folder.
TEST(RenderRun, AFolderTheShowCannotWriteIsRenderedFromAWorkingFolder) {
  TempDir dir;
  std::filesystem::create_directories("show");
  std::filesystem::current_path("show");
  write_show_assets(small_spec());
  Command plain = render("--log ../plain.csv" + kHold);
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::filesystem::remove("render.out");
  std::filesystem::remove("render.err");
  std::filesystem::current_path("..");
  const std::vector<LogRow> expected = read_log("plain.csv");
  auto listing = [] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("show")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> assets = listing();
  ASSERT_FALSE(expected.empty());

  // Root may write anywhere: a read-only folder is only read-only to another user.
  const bool root = geteuid() == 0;
  const bool can_switch = !root || std::system("setpriv --version >/dev/null 2>&1") == 0;
  struct Case {
    const char* what;
    bool read_only;
  };
  for (const Case& c : {Case{"sound.dll is a folder with files", false}, Case{"a read-only folder", true}}) {
    SCOPED_TRACE(c.what);
    if (c.read_only && !can_switch) continue;
    std::filesystem::remove_all("out");
    std::filesystem::remove_all("tmp");
    std::filesystem::create_directories("out/tmp");
    std::string as_user;
    if (c.read_only) {
      std::filesystem::permissions(".", std::filesystem::perms::all);
      std::filesystem::permissions("out", std::filesystem::perms::all);
      std::filesystem::permissions("out/tmp", std::filesystem::perms::all);
      std::filesystem::permissions("show", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
      if (root) as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    } else {
      write_file("show/sound.dll/kept", std::string("kept"));
    }
    const std::string command = "cd show && TMPDIR=../out/tmp " + as_user + "'" + bin_path("show-render") +
                                "' --log ../out/log.csv --frames ../out/f --range 0:1" + kHold +
                                " >../out/render.out 2>../out/render.err </dev/null";
    const int raw = std::system(command.c_str());
    const Bytes err = read_file("out/render.err");
    const std::string err_text(err.begin(), err.end());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << err_text;
    EXPECT_NE(err_text.find("rendering it from"), std::string::npos) << err_text;
    EXPECT_EQ(read_log("out/log.csv"), expected);
    EXPECT_EQ(count_files("out/f"), 2u);
    EXPECT_TRUE(std::filesystem::is_empty("out/tmp"));
    if (c.read_only) {
      EXPECT_EQ(listing(), assets);
    } else {
      EXPECT_EQ(read_file("show/sound.dll/kept"), Bytes({'k', 'e', 'p', 't'}));
    }
    std::filesystem::permissions("show", std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    std::filesystem::remove_all("show/sound.dll");
  }
}

// What stands at sound.dll, or at a frame's name, is never written through nor waited
// on: a link to a file outside the show's folder (which stays as it was) and a FIFO.
TEST(RenderRun, NothingPlantedInTheFoldersIsWrittenThroughOrWaitedOn) {
  TempDir dir;
  const std::string precious = "precious\n";
  write_file("precious.txt", precious);
  std::filesystem::create_directories("show/f");
  std::filesystem::current_path("show");
  write_show_assets(small_spec());
  struct Case {
    const char* what;
    void (*plant)(const char* name);
  };
  const Case cases[] = {
      {"a link outside", [](const char* name) { std::filesystem::create_symlink("../precious.txt", name); }},
      {"a link to nothing", [](const char* name) { std::filesystem::create_symlink("../nothing-here", name); }},
      {"a FIFO", [](const char* name) { mkfifo(name, 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant("sound.dll");
    std::filesystem::remove("f/000000.png");
    c.plant("f/000000.png");
    Command run = render("-q --esc-at 100 --frames f", "timeout -k 5 120");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file("../precious.txt"), Bytes(precious.begin(), precious.end()));
    EXPECT_FALSE(std::filesystem::exists("../nothing-here"));
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("sound.dll", ec)));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status("f/000000.png", ec)));
    EXPECT_EQ(read_png("f/000000.png").size(), std::size_t{800 * 600});
  }
}

// The log follows the clock rule at different rates and across the tick's wrap, and
// ESC ends the show the hold after the second closing picture.
TEST(RenderRun, LogFollowsTheClockRule) {
  TempDir dir;
  const ShowAssetShape shape = small_spec();
  write_show_assets(shape);
  struct Case { std::uint32_t fps, start; };
  for (Case c : {Case{60, 0}, Case{50, 0}, Case{60, 4294965000u}, Case{1000, 4294967295u}, Case{7, 123}}) {
    SCOPED_TRACE("fps " + std::to_string(c.fps) + " start " + std::to_string(c.start));
    Command run = render("--log log.csv --fps " + std::to_string(c.fps) + " --start-tick " +
                         std::to_string(c.start) + kHold);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ShowModel model = model_show(c.fps, shape, kHoldMs);
    std::vector<LogRow> want = model.rows;
    for (LogRow& row : want) row.tick += c.start;
    std::vector<LogRow> got = read_log("log.csv");
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "row " << i;
    EXPECT_FALSE(file_exists("sound.dll"));
  }
}

TEST(RenderRun, EscAtEndsTheShowAtThatTick) {
  TempDir dir;
  const ShowAssetShape shape = small_spec();
  write_show_assets(shape);
  ShowModel model = model_show(60, shape, kHoldMs);
  // ESC during the fade-in: the frames before the tick are all there is.
  for (std::uint32_t start : {0u, 4294966000u}) {
    Command run = render("--log log.csv -q --start-tick " + std::to_string(start) + " --esc-at " +
                         std::to_string(start + 1000));
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<LogRow> got = read_log("log.csv");
    std::size_t want = 0;
    while (model.rows[want].tick < 1000) ++want;
    EXPECT_EQ(got.size(), want) << start;
  }
}

// The progress bar shows on a terminal (script gives the program one) unless -q is given.
TEST(RenderRun, ProgressBarOnlyOnATerminal) {
  TempDir dir;
  write_show_assets(small_spec());
  const std::string program = "'" + bin_path("show-render") + "' --hold 0.5";
  std::string shown = run_text("script -qec \"" + program + "\" /dev/null");
  EXPECT_NE(shown.find("frames/s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("/ 12.5 s"), std::string::npos) << shown;  // 3 + 1 + 5 + 3 + 0.5
  std::string quiet = run_text("script -qec \"" + program + " -q\" /dev/null");
  EXPECT_EQ(quiet.find("frames/s"), std::string::npos) << quiet;
}

class RenderFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    assets_ = new ShowAssets(write_show_assets(small_spec()));
    model_ = new ShowModel(model_show(60, small_spec(), kHoldMs));
    Command run = render("--frames f32 --log log32.csv" + kHold);
    status_ = run.status;
    error_ = run.err;
  }
  static void TearDownTestSuite() {
    delete model_;
    delete assets_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(status_, 0) << error_; }

  static TempDir* dir_;
  static ShowAssets* assets_;
  static ShowModel* model_;
  static int status_;
  static std::string error_;
};
TempDir* RenderFrames::dir_ = nullptr;
ShowAssets* RenderFrames::assets_ = nullptr;
ShowModel* RenderFrames::model_ = nullptr;
int RenderFrames::status_ = -1;
std::string RenderFrames::error_;

// Every frame against the frame computed from its logged tick or position.
TEST_F(RenderFrames, EveryFrameMatchesItsComputedPicture) {
  std::vector<LogRow> log = read_log("log32.csv");
  ASSERT_EQ(log.size(), model_->rows.size());
  ASSERT_EQ(count_files("f32"), log.size());
  const std::uint32_t fade_start = 1000 / 60;
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    std::vector<Pixel> got = read_png(frame_name("f32", i));
    ASSERT_EQ(got.size(), 800u * 600u);
    Frame want;
    if (i < model_->fade_frames) {
      std::uint32_t level = std::min<std::uint32_t>(255, (log[i].tick - fade_start) * 255 / 3000);
      want = expected_fade_frame(*assets_, level);
    } else {
      want = expected_scroll_frame(*assets_, log[i].position, model_->length);
    }
    if (i + 2 >= log.size()) {
      put_tile(want, assets_->first_closing, 0, 0);
      draw_expected_line(*assets_, want, 400, 10, "Com? Tutt'acca' sta'?", 0xFF0000);
    }
    if (i + 1 == log.size()) {
      put_tile(want, assets_->second_closing, 672, 472);
      draw_expected_line(*assets_, want, 400, 482, "GGia'... Premi ESC, va' ...", 0x0000FF);
    }
    // The frame buffer's top byte never reaches the picture.
    for (Pixel& p : want) p &= 0xFFFFFF;
    ASSERT_EQ(frame_difference(got.data(), want), "");
  }
}

// The same assets give the same bytes again; starting just before the wrap changes
// only the logged ticks.
TEST_F(RenderFrames, RendersAgainIdenticallyAndAcrossTheWrap) {
  for (std::uint32_t start : {0u, 4294965000u}) {
    SCOPED_TRACE(start);
    std::filesystem::remove_all("again");
    Command run = render("--frames again --log again.csv --start-tick " + std::to_string(start) + kHold);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<LogRow> first = read_log("log32.csv"), second = read_log("again.csv");
    ASSERT_EQ(second.size(), first.size());
    for (LogRow& row : first) row.tick += start;
    EXPECT_TRUE(first == second);
    ASSERT_EQ(count_files("again"), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      ASSERT_EQ(read_file(frame_name("again", i)), read_file(frame_name("f32", i))) << "frame " << i;
    }
  }
}

TEST_F(RenderFrames, RangeWritesOnlyThoseFrames) {
  std::filesystem::remove_all("part");
  Command run = render("--frames part/ --range 3:5" + kHold);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(count_files("part"), 3u);
  for (std::size_t i = 3; i <= 5; ++i) EXPECT_EQ(read_file(frame_name("part", i)), read_file(frame_name("f32", i)));
}

// The 32-bit frame through the screen format's converter, widened again by bit replication.
Pixel through_16(Pixel p, bool rgb555) {
  std::uint32_t r = (p >> 19) & 31, b = (p >> 3) & 31;
  std::uint32_t g = rgb555 ? (p >> 11) & 31 : (p >> 10) & 63;
  std::uint32_t r8 = (r << 3) | (r >> 2), b8 = (b << 3) | (b >> 2);
  std::uint32_t g8 = rgb555 ? (g << 3) | (g >> 2) : (g << 2) | (g >> 4);
  return r8 << 16 | g8 << 8 | b8;
}

TEST_F(RenderFrames, OtherDepthsEqualThe32BitRenderConverted) {
  struct Case { const char* args; int kind; };  // 0: 24-bit, 1: 565, 2: 555
  const Case cases[] = {{"--depth 24", 0}, {"--depth 16", 1}, {"--depth 16 --rgb555", 2},
                        {"--depth 24 --rgb555", 0}};
  const std::size_t frames = model_->rows.size();
  // A fade frame, scroll frames, and both closing frames.
  const std::size_t picks[] = {0, model_->fade_frames / 2, model_->fade_frames - 1, model_->fade_frames,
                               model_->fade_frames + model_->scroll_frames / 2, frames - 2, frames - 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::filesystem::remove_all("fd");
    Command run = render(std::string("--frames fd --log logd.csv ") + c.args + kHold);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_log("logd.csv") == read_log("log32.csv"));
    for (std::size_t i : picks) {
      std::vector<Pixel> full = read_png(frame_name("f32", i)), got = read_png(frame_name("fd", i));
      ASSERT_EQ(got.size(), full.size()) << "frame " << i;
      Frame want(full.begin(), full.end());
      if (c.kind != 0) {
        for (Pixel& p : want) p = through_16(p, c.kind == 2);
      }
      ASSERT_EQ(frame_difference(got.data(), want), "") << "frame " << i;
    }
  }
}

std::map<std::string, std::string> probe(const std::string& path, const std::string& what) {
  std::string text = run_text("ffprobe -v error " + what + " -of default=nw=1 '" + path + "'");
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Sample index of the first and one past the last loud sample of the video's sound.
std::pair<long, long> loud_span(const std::string& path, int rate) {
  std::string raw = run_text("ffmpeg -v error -i '" + path + "' -map 0:a -f s16le -ac 1 -ar " +
                             std::to_string(rate) + " -");
  long first = -1, last = -1;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(raw[i]) | static_cast<std::uint8_t>(raw[i + 1]) << 8);
    if (v > 3000 || v < -3000) {
      if (first < 0) first = static_cast<long>(i / 2);
      last = static_cast<long>(i / 2) + 1;
    }
  }
  return {first, last};
}

TEST(RenderVideo, Mp4HasTheShowsFramesLengthAndTune) {
  TempDir dir;
  const ShowAssetShape shape = small_spec();
  write_show_assets(shape);
  for (std::uint32_t fps : {30u, 24u}) {
    SCOPED_TRACE("fps " + std::to_string(fps));
    Command run = render("-o show.mp4 --fps " + std::to_string(fps) + " --start-tick 4294960000" + kHold);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("show-render: wrote show.mp4 ("), std::string::npos) << run.out;
    EXPECT_FALSE(file_exists("sound.dll"));
    ShowModel model = model_show(fps, shape, kHoldMs);
    auto video = probe("show.mp4", "-select_streams v -show_entries stream=codec_name,width,height,pix_fmt,r_frame_rate,nb_frames");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], "800");
    EXPECT_EQ(video["height"], "600");
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["r_frame_rate"], std::to_string(fps) + "/1");
    // Frame j shows the clock's time floor(j * 1000 / fps); all before the ESC tick.
    std::uint64_t frames = (static_cast<std::uint64_t>(model.end) * fps + 999) / 1000;
    EXPECT_EQ(video["nb_frames"], std::to_string(frames));
    auto audio = probe("show.mp4", "-select_streams a -show_entries stream=codec_name,sample_rate");
    EXPECT_EQ(audio["codec_name"], "aac");
    auto format = probe("show.mp4", "-show_entries format=duration");
    double duration = std::atof(format["duration"].c_str());
    EXPECT_NEAR(duration, model.end / 1000.0, 1.0 / fps) << format["duration"];
    // The summary says what the file holds, as ffprobe reads it.
    char said[160];
    std::snprintf(said, sizeof said, "show-render: wrote show.mp4 (%s frames at %u fps, %.1f s)\n",
                  video["nb_frames"].c_str(), fps, duration);
    EXPECT_EQ(run.out, said);

    // The tone sounds from the tick its playback began, for the tune's length.
    auto [first, last] = loud_span("show.mp4", shape.tune_rate);
    const double tolerance = 0.02 * shape.tune_rate;
    EXPECT_NEAR(first, model.playback / 1000.0 * shape.tune_rate, tolerance);
    EXPECT_NEAR(last, model.playback / 1000.0 * shape.tune_rate + shape.tune_frames, tolerance);
  }
}

// The reference's first differing byte of two pictures, or "".
std::string picture_difference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
  std::size_t first = 0;
  while (first < got.size() && got[first] == want[first]) ++first;
  return first == got.size() ? std::string() : "first difference at byte " + std::to_string(first);
}

// 800x600 frames rows `pitch` bytes apart; fill(frame number, pixel index, x, y) gives each
// pixel as 0x00RRGGBB (the ignored byte gets the index's low bits, to show it stays
// ignored).
struct YuvCase {
  const char* name;
  std::ptrdiff_t pitch;
  std::size_t skew;  // bytes the first row lies past a 16-byte boundary
  int frames;
  std::uint32_t (*fill)(int frame, std::uint32_t i, int x, int y);
};

std::uint32_t lcg(std::uint32_t i) { return (i * 1664525u + 1013904223u) * 2654435761u; }
// A block's four values of one channel whose sum is s (0..1020): every remainder of the
// mean's rounding.
std::uint32_t part_of_sum(std::uint32_t s, int corner) {
  return s / 4 + (static_cast<std::uint32_t>(corner) < s % 4 ? 1 : 0);
}
std::uint32_t block_sum(int x, int y, std::uint32_t mul, int frame) {
  return (static_cast<std::uint32_t>(y / 2 * 400 + x / 2) * mul + static_cast<std::uint32_t>(frame) * 977u) % 1021u;
}

const YuvCase kYuvCases[] = {
    {"random bytes, tight rows", 3200, 0, 1, [](int, std::uint32_t i, int, int) { return lcg(i); }},
    {"random bytes, rows 52 bytes apart beyond, 4 off alignment", 3252, 4, 1,
     [](int, std::uint32_t i, int, int) { return lcg(i + 7); }},
    {"only 0 and 255 in each channel", 3200, 0, 1,
     [](int, std::uint32_t i, int, int) {
       const std::uint32_t bits = lcg(i);
       return (bits & 0x80000000u ? 0xFF0000u : 0) | (bits & 0x40000000u ? 0xFF00u : 0) | (bits & 0x20000000u ? 0xFFu : 0);
     }},
    // Each 2x2 block one colour, over the 140 frames every 24-bit colour: every rounding
    // edge of the luma and of both chroma sums.
    {"every colour", 3200, 0, 140,
     [](int frame, std::uint32_t, int x, int y) {
       return std::min(0xFFFFFFu, static_cast<std::uint32_t>(frame) * 120000u + static_cast<std::uint32_t>(y / 2 * 400 + x / 2));
     }},
    // Blocks of four different values per channel, summing to every value 0..1020.
    {"every 2x2 sum", 3200, 0, 3,
     [](int frame, std::uint32_t, int x, int y) {
       const int corner = (y & 1) * 2 + (x & 1);
       return part_of_sum(block_sum(x, y, 1, frame), corner) << 16 | part_of_sum(block_sum(x, y, 7, frame), (corner + 1) & 3) << 8 |
              part_of_sum(block_sum(x, y, 13, frame), (corner + 2) & 3);
     }},
};

std::vector<std::uint8_t> yuv_case_frame(const YuvCase& c, int frame) {
  std::vector<std::uint8_t> bytes(c.skew + static_cast<std::size_t>(c.pitch) * 600, 0x5A);
  for (int y = 0; y < 600; ++y) {
    for (int x = 0; x < 800; ++x) {
      const auto i = static_cast<std::uint32_t>(y * 800 + x);
      const std::uint32_t pixel = (c.fill(frame, i, x, y) & 0xFFFFFFu) | (i & 0xFF) << 24;
      std::memcpy(&bytes[c.skew + static_cast<std::size_t>(c.pitch) * y + 4 * x], &pixel, 4);
    }
  }
  return bytes;
}

// Every kernel set gives the reference's bytes, on every case of the table.
TEST(RenderYuv, EveryKernelSetMatchesTheScalarReference) {
  int count = 0;
  const YuvKernels* sets = yuv_kernel_sets(&count);
  ASSERT_GE(count, 1);
  EXPECT_STREQ(sets[0].name, "scalar");
  // A grey pixel in limited range, as a check on the reference itself.
  std::vector<std::uint8_t> grey(3200 * 600, 128), grey_yuv(kYuvFrameBytes);
  sets[0].frame(grey.data(), 3200, grey_yuv.data());
  EXPECT_EQ(grey_yuv[0], 126);
  EXPECT_EQ(grey_yuv[kYuvLumaBytes], 128);
  for (const YuvCase& c : kYuvCases) {
    SCOPED_TRACE(c.name);
    for (int frame = 0; frame < c.frames; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      const std::vector<std::uint8_t> pixels = yuv_case_frame(c, frame);
      std::vector<std::uint8_t> want(kYuvFrameBytes), got(kYuvFrameBytes);
      sets[0].frame(pixels.data() + c.skew, c.pitch, want.data());
      for (int i = 1; i < count; ++i) {
        SCOPED_TRACE(sets[i].name);
        std::fill(got.begin(), got.end(), 0xA5);
        sets[i].frame(pixels.data() + c.skew, c.pitch, got.data());
        ASSERT_EQ(picture_difference(got, want), "");
      }
      std::fill(got.begin(), got.end(), 0xA5);
      yuv_convert(pixels.data() + c.skew, c.pitch, got.data());
      ASSERT_EQ(picture_difference(got, want), "") << "the active set";
    }
  }
}

// A frame that repeats the one before in places: only what changed is converted, and the
// picture equals the whole frame's conversion; a frame that repeats it all leaves the
// picture untouched and says so.
constexpr std::ptrdiff_t kChangePitch = 3200 + 64;
std::uint8_t* at(std::vector<std::uint8_t>& pixels, int x, int y) {
  return &pixels[static_cast<std::size_t>(kChangePitch) * y + 4 * x];
}

TEST(RenderYuv, ChangedRowsGiveTheWholeFramesPicture) {
  constexpr std::ptrdiff_t kPitch = kChangePitch;
  struct Step {
    const char* name;
    void (*change)(std::vector<std::uint8_t>& pixels);
    bool changed;   // what yuv_convert_changes says
    bool in_place;  // out is the previous picture itself
  };
  const Step steps[] = {
      {"the same frame", [](std::vector<std::uint8_t>&) {}, false, false},
      {"the same frame, in place", [](std::vector<std::uint8_t>&) {}, false, true},
      {"one pixel of the first row", [](std::vector<std::uint8_t>& p) { at(p, 0, 0)[0] ^= 1; }, true, false},
      {"one pixel of the last row", [](std::vector<std::uint8_t>& p) { at(p, 799, 599)[2] ^= 0x80; }, true, false},
      {"the bottom row of a pair in the middle", [](std::vector<std::uint8_t>& p) { at(p, 401, 301)[1] += 3; }, true, false},
      {"two pairs apart, in place", [](std::vector<std::uint8_t>& p) {
         at(p, 5, 10)[0] += 1;
         at(p, 795, 400)[1] += 1;
       }, true, true},
      {"rows 128 to 471 (the band) redrawn", [](std::vector<std::uint8_t>& p) {
         for (int y = 128; y < 472; ++y) for (int x = 0; x < 800; ++x) at(p, x, y)[(x + y) % 3] += 1;
       }, true, false},
      {"only the ignored byte", [](std::vector<std::uint8_t>& p) { at(p, 17, 17)[3] ^= 0xFF; }, true, false},
      {"everything", [](std::vector<std::uint8_t>& p) { for (auto& b : p) b = static_cast<std::uint8_t>(b * 5 + 1); }, true, false},
  };
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kPitch) * 600);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(lcg(static_cast<std::uint32_t>(i)) >> 24);
  std::vector<std::uint8_t> kept(kYuvKeptBytes), previous(kYuvFrameBytes), want(kYuvFrameBytes), out(kYuvFrameBytes);
  ASSERT_TRUE(yuv_convert_changes(pixels.data(), kPitch, kept.data(), nullptr, previous.data()));
  yuv_convert(pixels.data(), kPitch, want.data());
  ASSERT_EQ(picture_difference(previous, want), "") << "the first picture";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(pixels);
    yuv_convert(pixels.data(), kPitch, want.data());
    std::fill(out.begin(), out.end(), 0xA5);
    std::vector<std::uint8_t>& target = step.in_place ? previous : out;
    const std::vector<std::uint8_t> before = target;
    EXPECT_EQ(yuv_convert_changes(pixels.data(), kPitch, kept.data(), previous.data(), target.data()), step.changed);
    if (step.changed) {
      ASSERT_EQ(picture_difference(target, want), "");
      previous = target;
    } else {
      EXPECT_TRUE(target == before) << "the picture was written";
      ASSERT_EQ(picture_difference(previous, want), "");
    }
  }
}

// Decoded video frames as 800x600 RGB pictures (or the size asked for).
std::vector<std::string> decode_frames(const std::string& path, std::size_t frame_bytes) {
  std::string raw = run_text("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt rgb24 -");
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + frame_bytes <= raw.size(); at += frame_bytes) frames.push_back(raw.substr(at, frame_bytes));
  return frames;
}

// PSNR of a decoded frame against the show's picture, at most 60 dB (a frame that
// equals it, such as black, counts as 60).
double psnr(const std::string& decoded, const std::vector<Pixel>& picture) {
  double sum = 0;
  for (std::size_t i = 0; i < picture.size(); ++i) {
    const int channels[3] = {static_cast<int>(picture[i] >> 16 & 0xFF), static_cast<int>(picture[i] >> 8 & 0xFF),
                             static_cast<int>(picture[i] & 0xFF)};
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<std::uint8_t>(decoded[3 * i + c]) - channels[c];
      sum += d * d;
    }
  }
  const double mse = sum / (3.0 * picture.size());
  return mse <= 255.0 * 255.0 * 1e-6 ? 60.0 : std::min(60.0, 10 * std::log10(255.0 * 255.0 / mse));
}

std::vector<std::uint64_t> keyframes(const std::string& path, std::uint32_t fps) {
  std::string text = run_text("ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" +
                              path + "'");
  std::vector<std::uint64_t> keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t comma = line.find(',');
    if (comma != std::string::npos && line.find('K', comma) != std::string::npos) {
      keys.push_back(static_cast<std::uint64_t>(std::llround(std::atof(line.c_str()) * fps)));
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The video made by three encoders at once against the one made by one: the same
// stream shape, frame count and length, a keyframe where each segment begins, and the
// same quality against the show's own frames.
TEST(RenderVideo, SegmentsJoinIntoTheOneSegmentVideo) {
  TempDir dir;
  write_show_assets(small_spec());
  const std::uint32_t fps = 20;
  const std::string common = "--fps 20 --esc-at 6000 -q";
  Command one = render("-o one.mp4 --jobs 1 --frames f --log log.csv " + common);
  ASSERT_EQ(one.status, 0) << one.err;
  Command three = render("-o three.mp4 --jobs 3 " + common);
  ASSERT_EQ(three.status, 0) << three.err;
  EXPECT_FALSE(file_exists("sound.dll"));

  const std::string what = "-select_streams v -show_entries stream=codec_name,width,height,pix_fmt,r_frame_rate,nb_frames";
  auto a = probe("one.mp4", what), b = probe("three.mp4", what);
  EXPECT_EQ(b["codec_name"], "h264");
  EXPECT_EQ(b["pix_fmt"], "yuv420p");
  EXPECT_EQ(b["width"] + "x" + b["height"], "800x600");
  EXPECT_EQ(a, b);
  const std::uint64_t frames = 6000 * fps / 1000;
  EXPECT_EQ(b["nb_frames"], std::to_string(frames));
  EXPECT_EQ(probe("one.mp4", "-show_entries format=duration"), probe("three.mp4", "-show_entries format=duration"));
  EXPECT_EQ(probe("one.mp4", "-select_streams a -show_entries stream=codec_name,duration"),
            probe("three.mp4", "-select_streams a -show_entries stream=codec_name,duration"));

  // The ESC tick gives the length in advance, so the segments are a third each: the
  // first (the fade-in's) would be shorter by a quarter of the fade's 60 frames, but
  // not under 30 frames. At 30 fps it is: 60 frames less 90 / 4, the others share the
  // rest.
  struct Plan { const char* file; std::uint32_t fps; std::uint64_t joins[2]; };
  ASSERT_EQ(render("-o small.mp4 --jobs 3 --fps 30 --esc-at 6000 --size 160x120 -q").status, 0);
  for (const Plan& plan : {Plan{"three.mp4", fps, {frames / 3, 2 * frames / 3}}, Plan{"small.mp4", 30, {38, 109}}}) {
    const std::vector<std::uint64_t> keys = keyframes(plan.file, plan.fps);
    for (std::uint64_t join : plan.joins) {
      EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), join)) << plan.file << ": no keyframe at " << join;
    }
  }

  // Video frame j shows the last frame presented at or before its time.
  const std::vector<LogRow> log = read_log("log.csv");
  ASSERT_FALSE(log.empty());
  const std::vector<std::string> da = decode_frames("one.mp4", 800 * 600 * 3),
                                 db = decode_frames("three.mp4", 800 * 600 * 3);
  ASSERT_EQ(da.size(), frames);
  ASSERT_EQ(db.size(), frames);
  std::size_t shown = 0;
  std::vector<Pixel> picture(800 * 600, 0), black(800 * 600, 0);
  double sum_a = 0, sum_b = 0;
  for (std::uint64_t j = 0; j < frames; ++j) {
    const std::uint64_t time = j * 1000 / fps;
    bool changed = false;
    while (shown < log.size() && log[shown].tick <= time) {
      ++shown;
      changed = true;
    }
    if (changed) picture = read_png(frame_name("f", shown - 1));
    ASSERT_EQ(picture.size(), 800u * 600u);
    const double pa = psnr(da[j], shown ? picture : black), pb = psnr(db[j], shown ? picture : black);
    EXPECT_GE(pb, pa - 1.0) << "frame " << j;
    sum_a += pa;
    sum_b += pb;
  }
  EXPECT_NEAR(sum_b / frames, sum_a / frames, 0.3);
  EXPECT_GT(sum_a / frames, 30.0);
}

// A stand-in for ffmpeg on PATH: the real one, except for a call whose arguments
// contain `match`, which runs `action` instead (a shell command; "$real" is the real
// program); every call runs `every_call` first.
void fake_ffmpeg(const std::string& match, const std::string& action, const std::string& every_call = "") {
  std::filesystem::create_directories("bin");
  const std::string real = run_text("command -v ffmpeg");
  ASSERT_FALSE(real.empty());
  write_file("bin/ffmpeg", "#!/bin/sh\nreal='" + real.substr(0, real.find('\n')) + "'\n" + every_call + "\ncase \"$*\" in *" +
                               match + "*) " + action + ";; esac\nexec \"$real\" \"$@\"\n");
  std::filesystem::permissions("bin/ffmpeg", std::filesystem::perms::owner_all);
}

std::string fake_path() { return "PATH=" + std::filesystem::absolute("bin").string() + ":$PATH TMPDIR=tmp"; }

const std::string kEarlier = "an earlier video\n";

// A shell command for fake_ffmpeg: the real program with `option` put just before the
// output, which is the last argument.
std::string before_output(const std::string& option, const std::string& run = "exec \"$real\" \"$@\"") {
  return "n=$#; i=0; for a; do i=$((i+1)); if [ $i -eq $n ]; then set -- \"$@\" " + option +
         " \"$a\"; else set -- \"$@\" \"$a\"; fi; done; shift $n; " + run;
}

// For before_output: the real program reading its input (descriptor 3) through a reader
// that takes 16 KiB at a time with a pause after each, so that the pipe stays full.
const std::string kSlowReader =
    "python3 -c 'import os, time\nwhile True:\n  b = os.read(3, 16384)\n  if not b: break\n  "
    "os.write(1, b)\n  time.sleep(0.0002)' | { exec 3<&0 0</dev/null; exec \"$real\" \"$@\"; }; exit";

// Each worker carries on the show from where its segment begins, the main process
// passes over the scroll between the forks, and whatever takes the video's frames passes
// over the scroll frames that repeat the one before: with lossless encoders, the frames
// of any number of segments equal those of one played frame by frame (which the log
// asks for), byte for byte. The scroll holds a fork; with glyphs taller than a line
// (whose rows below the band stay from frame to frame) every frame must be played; with
// a line or two over a long tune the text moves only every few frames, up to ESC or up
// to the scroll's end.
TEST(RenderVideo, SegmentsHoldTheOneSegmentFramesExactly) {
  struct Case { const char* what; int taller_glyphs, lines, tune_seconds; };
  for (const Case c : {Case{"glyphs of a line's height", 0, 30, 4}, Case{"glyphs taller than a line", 12, 30, 4},
                       Case{"a line moving every 16 frames, up to ESC", 0, 1, 16},
                       Case{"two lines moving every frame or two, the scroll ending before ESC", 0, 2, 2}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ShowAssetShape shape = small_spec();
    shape.tune_frames = static_cast<std::uint32_t>(c.tune_seconds * shape.tune_rate);
    shape.line_count = c.lines;
    shape.taller_glyphs = c.taller_glyphs;
    write_show_assets(shape);
    std::filesystem::create_directories("tmp");
    fake_ffmpeg("segment-", before_output("-qp 0"));
    std::string one;
    for (const char* jobs : {"1 --log frames.csv", "1", "3", "5"}) {
      SCOPED_TRACE(std::string("--jobs ") + jobs);
      Command run = render("-o show.mp4 --fps 20 --esc-at 6000 -q --jobs " + std::string(jobs), fake_path());
      ASSERT_EQ(run.status, 0) << run.err;
      const std::string frames = run_text("ffmpeg -v error -i show.mp4 -map 0:v -f rawvideo -pix_fmt yuv420p -");
      ASSERT_EQ(frames.size(), std::size_t{120} * 800 * 600 * 3 / 2);
      if (one.empty()) one = frames;
      EXPECT_TRUE(frames == one);
    }
  }
}

// A video's sound track as ffmpeg decodes it: interleaved float samples.
std::vector<float> decode_sound(const std::string& path) {
  const std::string raw = run_text("ffmpeg -v error -i '" + path + "' -map 0:a -f f32le -");
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

// The RMS of a - b over stereo sample frames [from, to), in dB against a full-scale
// sine (whose RMS is 1/sqrt 2).
double difference_dbfs(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = 2 * from; i < 2 * to; ++i) sum += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
  const double rms = std::sqrt(sum / (2.0 * static_cast<double>(to - from)));
  return rms <= 1e-12 ? -240.0 : 20.0 * std::log10(rms * std::sqrt(2.0));
}

// The sound track encoded in three pieces at once against the one encoder's: the same
// packet times and length (the priming and the edit list as one encoder writes them),
// the first piece the same to the sample, every piece on sample offset 0, and at each
// join no more difference than the two encodes have away from the joins, below
// -60 dBFS.
TEST(RenderVideo, SoundPiecesJoinAsOneEncode) {
  TempDir dir;
  ShowAssetShape shape = small_spec();
  shape.tune_rate = 44100;
  shape.tune_channels = 2;
  write_show_assets(shape);
  // A tune of struck notes, 20 s from about 3 s on; ESC at 25 s.
  write_file("data/lmvend.mp3", mp3_notes(20 * 44100));
  const std::string common = " --fps 20 --esc-at 25000 --size 160x120 -q";
  Command one = render("-o one.mp4 --sound-pieces 1" + common);
  ASSERT_EQ(one.status, 0) << one.err;
  Command three = render("-o three.mp4 --sound-pieces 3" + common);
  ASSERT_EQ(three.status, 0) << three.err;

  const std::string packets = "-select_streams a -show_entries packet=pts,dts,duration -of csv=p=0";
  const std::string times = run_text("ffprobe -v error " + packets + " one.mp4");
  EXPECT_GT(times.size(), 1000u);
  EXPECT_TRUE(times == run_text("ffprobe -v error " + packets + " three.mp4"));
  const std::string stream = "-select_streams a -show_entries stream=codec_name,sample_rate,channels,start_pts,duration_ts";
  EXPECT_EQ(probe("one.mp4", stream), probe("three.mp4", stream));

  const std::vector<float> a = decode_sound("one.mp4"), b = decode_sound("three.mp4");
  ASSERT_EQ(a.size(), b.size());
  const std::size_t frames = a.size() / 2;
  ASSERT_GT(frames, std::size_t{24 * 44100});
  // The pieces as planned: a third each of the 500 video frames' track, on AAC frames.
  const std::size_t track = 25 * 44100, aac = 1024;
  const std::vector<std::size_t> joins = {track / 3 / aac * aac, 2 * track / 3 / aac * aac};

  // Up to the first join's frame the packets are the one encoder's own.
  std::size_t first_difference = 0;
  while (first_difference < joins[0] * 2 && a[first_difference] == b[first_difference]) ++first_difference;
  EXPECT_GE(first_difference, 2 * (joins[0] - aac)) << "at sample frame " << first_difference / 2;

  // Each piece on offset 0: the two decodes differ least unshifted, by far, against
  // shifts of samples and of AAC frames.
  const std::vector<std::size_t> starts = {0, joins[0], joins[1], frames};
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    SCOPED_TRACE("piece " + std::to_string(k));
    const std::size_t from = starts[k] + 2 * aac, to = starts[k + 1] - 2 * aac;
    auto energy = [&](long shift) {
      double sum = 0;
      for (std::size_t i = 2 * from; i < 2 * to; ++i) {
        const double d = a[i] - b[static_cast<std::size_t>(static_cast<long>(i) + 2 * shift)];
        sum += d * d;
      }
      return sum;
    };
    const double unshifted = energy(0);
    for (long shift : {-2048L, -1024L, -2L, -1L, 1L, 2L, 1024L, 2048L}) {
      EXPECT_LT(unshifted * 10, energy(shift)) << "shifted by " << shift;
    }
  }

  // At each join (the frame before it, its own and the next) against the same span
  // anywhere else in the tune: a click shows as a difference greater there.
  double away = -240;
  for (std::size_t at = 4 * 44100; at + 3 * aac < 22 * 44100; at += aac) {
    bool near = false;
    for (std::size_t join : joins) near = near || (at + 8 * aac > join && at < join + 8 * aac);
    if (!near) away = std::max(away, difference_dbfs(a, b, at, at + 3 * aac));
  }
  for (std::size_t join : joins) {
    const double there = difference_dbfs(a, b, join - aac, join + 2 * aac);
    std::printf("sound join at sample frame %zu: difference %.1f dBFS (largest away from the joins %.1f)\n", join,
                there, away);
    EXPECT_LT(there, -60.0) << "join at " << join;
    EXPECT_LE(there, std::max(away, -100.0)) << "join at " << join;
  }
}

// What the encoders are handed, checked through lossless encoders against the reference
// conversion of each presented frame the clock shows: the pictures a frame repeats, the
// rows it changes and the pipe's buffers (spliced, never reused while the pipe holds
// them) lose or mix up nothing, in one segment or in several.
TEST(RenderVideo, EncodersGetTheReferencePictureOfEveryFrame) {
  TempDir dir;
  write_show_assets(small_spec());
  std::filesystem::create_directories("tmp");
  fake_ffmpeg("segment-", before_output("-qp 0", kSlowReader));
  constexpr std::uint32_t kFps = 20;
  const YuvConverter reference = [] {
    int count = 0;
    return yuv_kernel_sets(&count)[0].frame;
  }();
  std::vector<std::uint8_t> black(kYuvFrameBytes), want(kYuvFrameBytes);
  yuv_black(black.data());
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    std::filesystem::remove_all("f");
    Command run = render("-o show.mp4 --frames f --log log.csv --fps 20 --esc-at 6000 -q --jobs " + std::string(jobs),
                         fake_path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<LogRow> log = read_log("log.csv");
    const std::string frames = run_text("ffmpeg -v error -i show.mp4 -map 0:v -f rawvideo -pix_fmt yuv420p -");
    ASSERT_EQ(frames.size(), std::size_t{120} * kYuvFrameBytes);
    std::size_t shown = 0;
    for (std::uint64_t j = 0; j < 120; ++j) {
      SCOPED_TRACE("video frame " + std::to_string(j));
      const std::uint64_t time = j * 1000 / kFps;
      bool changed = j == 0;
      while (shown < log.size() && log[shown].tick <= time) {
        ++shown;
        changed = true;
      }
      if (changed && shown > 0) {
        const std::vector<Pixel> picture = read_png(frame_name("f", shown - 1));
        ASSERT_EQ(picture.size(), 800u * 600u);
        reference(reinterpret_cast<const std::uint8_t*>(picture.data()), 3200, want.data());
      }
      const std::vector<std::uint8_t> got(frames.begin() + static_cast<std::ptrdiff_t>(j * kYuvFrameBytes),
                                          frames.begin() + static_cast<std::ptrdiff_t>((j + 1) * kYuvFrameBytes));
      ASSERT_EQ(picture_difference(got, shown ? want : black), "");
    }
  }
}

// An encoder that fails in one worker, or in the join (before it wrote anything or
// after), a sound track's encoder or its join, and a join that loses frames: each
// fails the whole render with status 1 and the reason; the earlier video stays as it
// was, no temporary files stay, the show shut down.
TEST(RenderVideo, AFailedSegmentOrJoinFailsTheRender) {
  TempDir dir;
  write_show_assets(small_spec());
  std::filesystem::create_directories("tmp");
  struct Case { const char* fails_on; const char* action; const char* message; };
  const std::string five_frames = before_output("-frames:v 5");
  const Case cases[] = {{"segment-001.ts", "exit 3", "ffmpeg failed with status 3"},
                        {"parts.txt", "exit 3", "ffmpeg failed with status 3"},
                        {"parts.txt", "\"$real\" \"$@\"; exit 3", "ffmpeg failed with status 3"},
                        {"parts.txt", five_frames.c_str(), "the joined video holds 5 frames, not 120"},
                        {"segment-001.ts", "kill -KILL $$",
                         "ffmpeg ended by signal 9 (killed: most likely the machine ran out of memory"},
                        // The sound track's pieces: a file piece's encoder, the streamed
                        // last piece's, the mux of the joined packets.
                        {"sound-001.pcm", "exit 3", "the sound encoder failed: ffmpeg failed with status 3"},
                        {"sound-002.aac", "exit 3", "the sound encoder stopped taking samples"},
                        {"setts", "exit 3", "ffmpeg failed with status 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fails_on) + ": " + c.action);
    fake_ffmpeg(c.fails_on, c.action);
    write_file("show.mp4", kEarlier);
    Command run = render("-o show.mp4 --jobs 3 --sound-pieces 3 --fps 20 --esc-at 6000 -q", fake_path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file("show.mp4"), Bytes(kEarlier.begin(), kEarlier.end()));
    EXPECT_EQ(left_in("."), (std::vector<std::string>{"bin", "data", "show.mp4", "tmp"}));
    EXPECT_TRUE(std::filesystem::is_empty("tmp"));
  }
}

// For fake_ffmpeg's every call: notes the session's id in bin/session, with the shell's
// builtins only (a stand-in stopped while a program of its own ran would leave that
// program to init). show-render leads a session of its own: its pid is the id.
const std::string kNoteSession =
    "read -r pid name state parent group session rest </proc/$$/stat; echo $session >>bin/session";

// The session's id that the first call noted.
std::string noted_session() {
  const Bytes sid = read_file("bin/session");
  return std::string(sid.begin(), std::find(sid.begin(), sid.end(), '\n'));
}

// The processes of a session (its leader's pid), zombies too.
std::vector<std::string> session_processes(const std::string& session) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // After the command's name: state, parent, group, session.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state, parent, group, sid;
    if (fields >> state >> parent >> group >> sid && sid == session) found.push_back(name + " " + line);
  }
  return found;
}

// The render's ffmpegs are copies of one started with the render (its start-up done while
// the show starts up): each copy's parent is a watcher, not show-render. An encoder that
// fails, at once or killed, started first (the sound track's streamed piece) or last (the
// join, waiting for the list), fails the render with its reason as before; and once
// show-render has ended, none of its processes is left (the launcher, the watchers, the
// copies), nor any still to be collected. show-render leads a session of its own, which the
// stand-in names.
TEST(RenderVideo, TheLaunchersCopiesFailTheRenderAndEndWithIt) {
  TempDir dir;
  write_show_assets(small_spec());
  std::filesystem::create_directories("tmp");
  struct Case { const char* fails_on; const char* action; const char* message; };
  const Case cases[] = {{"segment-001.ts", "exit 3", "ffmpeg failed with status 3"},
                        {"segment-002.ts", "kill -KILL $$", "ffmpeg ended by signal 9"},
                        {"sound-002.aac", "exit 3", "the sound encoder stopped taking samples"},
                        {"parts.txt", "exit 3", "ffmpeg failed with status 3"},
                        {"nothing", "", ""}};
  // Every call: the session's id and the name of the stand-in's parent.
  const std::string note = kNoteSession + "; read -r name </proc/$PPID/comm; echo $name >>bin/parents";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails_on);
    fake_ffmpeg(c.fails_on, c.action, note);
    std::filesystem::remove("bin/session");
    std::filesystem::remove("bin/parents");
    const bool fails = *c.action != '\0';
    Command run = render("-o show.mp4 --jobs 3 --sound-pieces 3 --fps 20 --esc-at 6000 -q",
                         fake_path() + " timeout -k 5 120 setsid -w");
    EXPECT_EQ(run.status, fails ? 1 : 0) << run.err;
    if (fails) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(file_exists("show.mp4"), !fails);
    EXPECT_TRUE(std::filesystem::is_empty("tmp"));
    const Bytes parents = read_file("bin/parents");
    std::istringstream names(std::string(parents.begin(), parents.end()));
    int calls = 0;
    for (std::string name; std::getline(names, name); ++calls) EXPECT_EQ(name, "ffmpeg");
    EXPECT_GE(calls, 1);
    const std::string session = noted_session();
    ASSERT_FALSE(session.empty());
    // Each process of the render waits for those it started: none is left, not even
    // one ended that init has still to collect.
    EXPECT_EQ(session_processes(session), std::vector<std::string>{});
    std::filesystem::remove("show.mp4");
  }
}

// show-render killed (SIGKILL) once the join has started, before it wrote the list of
// segments: nobody will write that list. Nothing of the render is left a little after
// the workers' segments are done: with the launcher, the joiner's watcher ends it (and
// the launcher then ends too); with an ffmpeg started for each encoder (a static build),
// the joiner's read of the list ends with the render's own end of its pipe.
TEST(RenderVideo, AKilledRenderLeavesNoEncoderBehind) {
  for (const bool launcher : {true, false}) {
    SCOPED_TRACE(launcher ? "the launcher's copies" : "an ffmpeg started for each encoder");
    TempDir dir;
    write_show_assets(small_spec());
    std::filesystem::create_directories("tmp");
    // The segments' encoders start 3 s late, the kill comes 1 s after the joiner started
    // (it is then waiting for the list).
    fake_ffmpeg("parts.txt", "{ sleep 1; kill -KILL $session; } &",
                kNoteSession + "; case \"$*\" in *segment-*) sleep 3;; esac");
    std::string env = fake_path();
    if (!launcher) {
      std::filesystem::rename("bin/ffmpeg", "bin/stand-in");
      std::filesystem::copy_file(bin_path("static_ffmpeg"), "bin/ffmpeg");
      env = "REAL_FFMPEG='" + std::filesystem::absolute("bin/stand-in").string() + "' " + env;
    }
    Command run = render("-o show.mp4 --jobs 3 --sound-pieces 3 --fps 20 --esc-at 6000 -q",
                         env + " timeout -k 5 120 setsid -w");
    EXPECT_NE(run.status, 0) << run.err;
    const std::string session = noted_session();
    ASSERT_FALSE(session.empty());
    std::vector<std::string> left = session_processes(session);
    for (int i = 0; i < 300 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      left = session_processes(session);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    // Whatever was left is not left to the next test.
    for (const std::string& process : left) kill(std::stoi(process), SIGKILL);
    EXPECT_FALSE(file_exists("show.mp4"));
  }
}

// Where the ffmpeg on PATH cannot serve as the launcher (a static build, which the
// preload does not reach, only says its usage and ends): the render starts each encoder
// itself, makes the same video and says nothing more.
TEST(RenderVideo, AnFfmpegThatCannotLaunchIsStartedForEachEncoder) {
  TempDir dir;
  write_show_assets(small_spec());
  std::filesystem::create_directories("tmp");
  std::filesystem::create_directories("bin");
  std::filesystem::copy_file(bin_path("static_ffmpeg"), "bin/ffmpeg");
  const std::string real = run_text("command -v ffmpeg");
  ASSERT_FALSE(real.empty());
  const std::string args = "--jobs 3 --sound-pieces 3 --fps 20 --esc-at 6000 -q";
  Command launched = render("-o launched.mp4 " + args, "TMPDIR=tmp");
  ASSERT_EQ(launched.status, 0) << launched.err;
  Command started = render("-o started.mp4 " + args, "REAL_FFMPEG='" + real.substr(0, real.find('\n')) + "' " + fake_path());
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.err, "");
  EXPECT_EQ(started.out, "show-render: wrote started.mp4 (120 frames at 20 fps, 6.0 s)\n");
  EXPECT_TRUE(read_file("launched.mp4") == read_file("started.mp4"));
  EXPECT_TRUE(std::filesystem::is_empty("tmp"));
}

// Where the temporary folder cannot hold a named pipe, the join starts once the list is
// written, as a file: the same video, byte for byte, and a join that fails still fails
// the render.
TEST(RenderVideo, AFolderWithoutNamedPipesJoinsAfterTheSegments) {
  TempDir dir;
  write_show_assets(small_spec());
  std::filesystem::create_directories("tmp");
  // The ASan runtime wants to be the first library loaded; this one holds no allocation.
  const std::string no_fifo = "LD_PRELOAD='" + bin_path("libno_fifo.so") +
                              "' ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 ";
  const std::string args = "--jobs 3 --sound-pieces 3 --fps 20 --esc-at 6000 -q";
  Command piped = render("-o piped.mp4 " + args, "TMPDIR=tmp");
  ASSERT_EQ(piped.status, 0) << piped.err;
  Command filed = render("-o filed.mp4 " + args, no_fifo + "TMPDIR=tmp");
  ASSERT_EQ(filed.status, 0) << filed.err;
  EXPECT_EQ(filed.out, "show-render: wrote filed.mp4 (120 frames at 20 fps, 6.0 s)\n");
  EXPECT_TRUE(read_file("piped.mp4") == read_file("filed.mp4"));
  fake_ffmpeg("parts.txt", "exit 3");
  Command failed = render("-o failed.mp4 " + args, no_fifo + fake_path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("ffmpeg failed with status 3"), std::string::npos) << failed.err;
  EXPECT_FALSE(file_exists("failed.mp4"));
  EXPECT_TRUE(std::filesystem::is_empty("tmp"));
}

// A render into a name another render is writing refuses at once with one line and
// touches nothing; a temporary file that nobody holds (a killed render's) is removed
// by the next render into that name, which then replaces the earlier video.
TEST(RenderVideo, ANameAnotherRenderWritesIsRefused) {
  TempDir dir;
  write_show_assets(small_spec());
  write_file("show.mp4", kEarlier);
  write_file(".show.mp4.Ab12Cd", std::string("another render's"));
  write_file(".show.mp4.Xy34Zw", std::string("a killed render's"));
  const int held = ::open(".show.mp4.Ab12Cd", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  Command busy = render("-o show.mp4 --log log.csv --esc-at 2000 -q");
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err, "show-render: show.mp4 is being written by another show-render (its file ./.show.mp4.Ab12Cd); "
                      "wait until it ends, or give another name\n");
  EXPECT_EQ(read_file("show.mp4"), Bytes(kEarlier.begin(), kEarlier.end()));
  EXPECT_FALSE(file_exists("log.csv"));
  EXPECT_FALSE(file_exists("sound.dll"));
  ::close(held);
  std::filesystem::remove(".show.mp4.Ab12Cd");

  Command free = render("-o show.mp4 --esc-at 2000 -q");
  EXPECT_EQ(free.status, 0) << free.err;
  EXPECT_EQ(left_in("."), (std::vector<std::string>{"data", "show.mp4"}));
  EXPECT_EQ(probe("show.mp4", "-select_streams v -show_entries stream=nb_frames")["nb_frames"], "120");
}

// Ctrl+C (SIGINT to the whole process group, workers too) or SIGTERM to show-render
// while it renders: status 130 or 143, one line, the earlier video and log as they
// were, no temporary file anywhere, the show shut down.
TEST(RenderVideo, AnInterruptedRenderWritesNothing) {
  TempDir dir;
  write_show_assets(small_spec());
  std::filesystem::create_directories("tmp");
  struct Case { const char* what; const char* jobs; const char* match; const char* action; int status; };
  // show-render leads a session of its own (setsid) and its process group: the encoder
  // finds both by its session's id.
  const Case cases[] = {
      {"SIGTERM", "1", "segment-000.ts", "kill -TERM $(awk '{print $6}' /proc/$$/stat)", 143},
      {"Ctrl+C", "3", "segment-002.ts", "kill -INT -$(awk '{print $6}' /proc/$$/stat)", 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_ffmpeg(c.match, c.action);
    write_file("show.mp4", kEarlier);
    write_file("log.csv", kEarlier);
    Command run = render("-o show.mp4 --log log.csv --jobs " + std::string(c.jobs) + " --fps 20 --esc-at 6000 -q",
                         fake_path() + " timeout -k 5 120 setsid -w");
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, "show-render: interrupted, nothing written\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file("show.mp4"), Bytes(kEarlier.begin(), kEarlier.end()));
    EXPECT_EQ(read_file("log.csv"), Bytes(kEarlier.begin(), kEarlier.end()));
    EXPECT_EQ(left_in("."), (std::vector<std::string>{"bin", "data", "log.csv", "show.mp4", "tmp"}));
    EXPECT_TRUE(std::filesystem::is_empty("tmp"));
  }
}

// More encoders than the memory free can hold at the size asked for: fewer at once,
// and a line that says so (the encoders here fail at once, before they take memory).
TEST(RenderVideo, TakesFewerJobsThanTheMemoryHolds) {
  TempDir dir;
  write_show_assets(small_spec());
  std::filesystem::create_directories("tmp");
  fake_ffmpeg("segment-", "exit 3");
  // 3600 frames in segments of at least 30: 120 segments of 4.5 GB each.
  Command run = render("-o show.mp4 --size 8192x8192 --jobs 256 --fps 60 --esc-at 60000 -q",
                       fake_path() + " timeout -k 5 120");
  EXPECT_EQ(run.status, 1);
  const std::size_t said = run.err.find(" at once, not 120: each at 8192x8192 needs about ");
  ASSERT_NE(said, std::string::npos) << run.err;
  EXPECT_EQ(run.err.rfind("show-render: encoding ", said), 0u) << run.err;
  EXPECT_FALSE(file_exists("show.mp4"));
  EXPECT_TRUE(std::filesystem::is_empty("tmp"));
}

// --size: the picture scaled to the largest 4:3 size that fits, centred on black;
// nearest-neighbour keeps the show's pixels, --smooth filters them.
TEST(RenderVideo, SizeScalesToFitCentredOnBlack) {
  TempDir dir;
  write_show_assets(small_spec());
  const std::string common = " --fps 10 --esc-at 3500 --jobs 2 -q";
  Command sharp = render("-o sharp.mp4 --size 1920x1080 --frames f --log log.csv" + common);
  ASSERT_EQ(sharp.status, 0) << sharp.err;
  Command smooth = render("-o smooth.mp4 --size 1080p --smooth" + common);
  ASSERT_EQ(smooth.status, 0) << smooth.err;
  auto video = probe("sharp.mp4", "-select_streams v -show_entries stream=width,height,pix_fmt,nb_frames,sample_aspect_ratio");
  EXPECT_EQ(video["width"] + "x" + video["height"], "1920x1080");
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  EXPECT_EQ(video["nb_frames"], "35");
  auto smooth_size = probe("smooth.mp4", "-select_streams v -show_entries stream=width,height");
  EXPECT_EQ(smooth_size["width"] + "x" + smooth_size["height"], "1920x1080");

  // The last video frame shows the last presented frame: 1440x1080 from x = 240.
  const std::size_t frame_bytes = 1920 * 1080 * 3;
  const std::vector<std::string> a = decode_frames("sharp.mp4", frame_bytes), b = decode_frames("smooth.mp4", frame_bytes);
  ASSERT_EQ(a.size(), 35u);
  ASSERT_EQ(b.size(), 35u);
  const std::vector<LogRow> log = read_log("log.csv");
  ASSERT_FALSE(log.empty());
  const std::vector<Pixel> picture = read_png(frame_name("f", log.size() - 1));
  ASSERT_EQ(picture.size(), 800u * 600u);
  double bars = 0, error_sharp = 0, error_smooth = 0;
  std::size_t inside = 0, outside = 0;
  for (int y = 0; y < 1080; y += 3) {
    for (int x = 0; x < 1920; x += 3) {
      const std::size_t at = (static_cast<std::size_t>(y) * 1920 + x) * 3;
      if (x < 240 || x >= 1680) {
        bars += static_cast<std::uint8_t>(a.back()[at]);
        ++outside;
        continue;
      }
      // Nearest-neighbour: output pixel x shows source pixel floor((x - 240) * 800 / 1440).
      const Pixel p = picture[static_cast<std::size_t>(y * 600 / 1080) * 800 + static_cast<std::size_t>((x - 240) * 800 / 1440)];
      for (int c = 0; c < 3; ++c) {
        const int want = static_cast<int>(p >> (16 - 8 * c) & 0xFF);
        error_sharp += std::abs(static_cast<std::uint8_t>(a.back()[at + c]) - want);
        error_smooth += std::abs(static_cast<std::uint8_t>(b.back()[at + c]) - want);
      }
      ++inside;
    }
  }
  EXPECT_LT(bars / outside, 1.0);
  EXPECT_LT(error_sharp / (3.0 * inside), 6.0);
  // The filter blends neighbours: further from the source's own pixels, but close.
  EXPECT_GT(error_smooth, error_sharp);
  EXPECT_LT(error_smooth / (3.0 * inside), 20.0);
}

}  // namespace
