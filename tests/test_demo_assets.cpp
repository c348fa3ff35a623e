// The demo asset set: the show starts up on it, from the archive and from data/,
// and `stuffpack check DIR` agrees, catching each start-up refusal in a copy.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "assets/archive.h"
#include "assets/font.h"
#include "assets/jpeg.h"
#include "base/reason.h"
#include "base/rules.h"
#include "frame/frame.h"
#include "music/music.h"
#include "picture/text.h"
#include "platform/virtual/virtual.h"
#include "show/show.h"
#include "support/asset_fixtures.h"
#include "support/fixtures.h"
#include "support/mp3_fixtures.h"

namespace {

// Builds the demo set with make-demo-assets and holds it up to its readers: the asset loader, the
// show's own start-up on the headless backend, and the stuffpack and show-render programs. The
// table tests copy the loose files of demo/ to copy/, change something there, and compare exit
// status and printed phrases. The working folder is shared state: a case steps into copy/ for its
// change and must step out again before the tool is run. The remaining tests cover when
// make-demo-assets refuses to write, its usage errors and where it finds its default library.
const char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
// bass.dll here is a copy of the built audio library. Code that compares or packs the whole set
// loops over this list, and check is expected to report the same number of assets, eight, from
// stuff.dat.
const char* const kAssets[] = {"lmvend.jpg", "kobu.jpg",  "nax.jpg",    "font.bmp",
                               "font.bmp.fan", "lmv26.txt", "lmvend.mp3", "bass.dll"};

using ToolRun = CommandRun;

ToolRun run_tool(const std::string& tool, const std::string& args) {
  return run_command(bin_path(tool) + " " + args + " 2>&1");
}

// Makes the demo set in DIR below the test's folder.
void make_demo(const std::string& dir) {
  // ASSERT_EQ returns from the function it stands in, which is why this helper is void; the
  // calling test goes on with the failure recorded.
  ToolRun run = run_tool("make-demo-assets", dir);
  ASSERT_EQ(run.status, 0) << run.output;
}

// copy/ afresh: the demo set's loose files, no stuff.dat.
void fresh_copy() {
  // Clears what the case before left, such as a stuff.dat or sound.dll in copy/; it does nothing
  // when the folder does not exist yet.
  std::filesystem::remove_all("copy");
  std::filesystem::create_directories("copy");
  // demo/ itself is left unchanged, so each case starts from the same files. The paths need the
  // working folder to be the one that holds demo/.
  std::filesystem::copy("demo/data", "copy/data", std::filesystem::copy_options::recursive);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// Two separate runs must give identical bytes, so nothing that differs from run to run, such as
// the time, may enter the archive or the loose files.
TEST(DemoAssets, ArchiveAndFolderHoldTheSameBytesOnEveryRun) {
  if (!file_exists(kFont)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  TempDir dir;
  make_demo("one");
  make_demo("two");
  EXPECT_EQ(read_file("one/stuff.dat"), read_file("two/stuff.dat"));
  // The asset loader looks in the working folder, so the test steps into one/; the second set is
  // then reached through ../two.
  std::filesystem::current_path("one");
  for (const char* name : kAssets) {
    Bytes loose = read_file(std::string("data/") + name);
    EXPECT_EQ(loose, read_file(std::string("../two/data/") + name)) << name;
    std::uint32_t size = 0;
    void* packed = load_asset(name, &size);
    ASSERT_NE(packed, nullptr) << name;
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(packed), static_cast<std::uint8_t*>(packed) + size), loose)
        << name;
    // load_asset hands over a buffer that the caller has to free.
    std::free(packed);
  }
  EXPECT_EQ(read_file("data/bass.dll"), read_file(audio_library_path()));
  std::filesystem::current_path("..");
}

// The show's own start-up, on the headless backend, from the archive or from the
// loose files alone. One start-up per test: the show keeps what it loads.
class DemoStartUp : public ::testing::TestWithParam<bool> {};

TEST_P(DemoStartUp, TheShowStartsUpOnIt) {
  if (!file_exists(kFont)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  TempDir dir;
  make_demo("demo");
  std::filesystem::current_path("demo");
  // With the archive renamed, the same start-up has to find its assets in data/.
  if (!GetParam()) std::filesystem::rename("stuff.dat", "stuff.dat.away");
  // State from an earlier test in the same process is cleared first, so a reason printed below
  // belongs to this start-up.
  virtual_reset();
  reason_clear();
  main_window = reinterpret_cast<HWND>(std::uintptr_t{0x5150});  // the display only hands it on
  ASSERT_EQ(init_show(), 1) << reason_get();
  // The length is in bytes: 30 seconds of 44100 frames at 4 bytes each are 5292000.
  std::uint32_t length = music_start();
  // Shut down before the checks, because sound.dll, which the show writes in its folder, must be
  // gone by the next line.
  shutdown_show();
  EXPECT_FALSE(file_exists("sound.dll"));
  // About 30 seconds of 16-bit stereo at 44100 Hz.
  EXPECT_NEAR(length / (44100.0 * 4), 30.0, 1.0);

  // What the show does not itself insist on but the demo promises, read from
  // what the start-up loaded.
  EXPECT_GE(line_height(), 20);
  EXPECT_LE(line_height(), 24);
  EXPECT_GE(results_line_count(), 40u);
  for (std::uint32_t k = 0; k < results_line_count(); ++k) {
    EXPECT_TRUE(rules_line_fits_strip(text_width(results_line(k), glyph_table()))) << results_line(k);
  }
  Bytes text = read_file("data/lmv26.txt");
  const std::string end = "\n[EOF]\n";
  // Stops the test before text.end() - end.size() could point ahead of the first byte.
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(std::string(text.end() - end.size(), text.end()), end);
  for (std::uint8_t c : text) {
    EXPECT_TRUE(c == '\n' || (c >= 32 && c <= 126)) << "code " << int(c);
  }
  // A second measure of the tune, taken by decoding the file: frames divided by the rate are
  // seconds, so about 1323000 frames are expected.
  Mp3Decoded tune = mp3_decode(read_file("data/lmvend.mp3"));
  EXPECT_TRUE(tune.ok);
  EXPECT_EQ(tune.rate, 44100);
  EXPECT_NEAR(static_cast<double>(tune.frames) / tune.rate, 30.0, 1.0);
  std::filesystem::current_path("..");
}

INSTANTIATE_TEST_SUITE_P(FromArchiveOrFolder, DemoStartUp, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FromStuffDat" : "FromDataFolder");
                         });

TEST(DemoAssets, CheckDirPassesOnItAndCatchesEachRefusalInACopy) {
  if (!file_exists(kFont)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  TempDir dir;
  make_demo("demo");
  ToolRun packed = run_tool("stuffpack", "check demo");
  EXPECT_EQ(packed.status, 0) << packed.output;
  EXPECT_EQ(count_of(packed.output, "from stuff.dat"), 8u) << packed.output;
  EXPECT_NE(packed.output.find("the show would start (0 warnings)"), std::string::npos) << packed.output;

  struct Case {
    const char* what;
    // A plain function pointer takes lambdas without captures; they work on relative paths inside
    // copy/.
    void (*change)();
    int status;
    const char* message;
  };
  // Status 1 means the show would not start, 0 that it would, perhaps with warnings. The archive
  // cases show how lookup goes: a tune that is not in stuff.dat is not sought in data/, so the
  // last archive case fails although data/lmvend.mp3 exists. Pictures, font and text that the
  // archive lacks do come from data/, so the duplicate case can pack a few files and still pass.
  const Case cases[] = {
      {"as it is, loose", [] {}, 0, "from data/lmv26.txt"},
      {"a picture missing", [] { std::filesystem::remove("data/nax.jpg"); }, 1, "nax.jpg: not found"},
      {"a closing picture of the background's size",
       [] { std::filesystem::copy_file("data/lmvend.jpg", "data/kobu.jpg",
                                       std::filesystem::copy_options::overwrite_existing); },
       1, "kobu.jpg: 800x344, but the closing picture must be 128 pixels wide"},
      {"a background with too few rows", [] { write_file("data/lmvend.jpg", make_jpeg(pattern_image(800, 300))); },
       1, "lmvend.jpg: 800x300, but the background must be 800 pixels wide with at least 344 rows"},
      {"a background that is not a JPEG", [] { write_file("data/lmvend.jpg", std::string("GIF89a")); }, 1,
       "lmvend.jpg:"},
      {"a font image 255 wide", [] { write_file("data/font.bmp", make_bmp24(solid_image(255, 110, 0))); }, 1,
       "font.bmp: 255x110, but the font image must be 256 pixels wide"},
      {"a glyph outside the image",
       [] {
         Bytes fan = read_file("data/font.bmp.fan");
         // Glyph records are 16 bytes each after a 16-byte header and start at code 32, so '!'
         // (33) is record 1 and its right edge is at 16 + 16 + 8 = 40. 300 lies beyond the
         // 256-pixel image.
         patch_u32(fan, 16 + 16 * 1 + 8, 300);  // right edge of '!'
         write_file("data/font.bmp.fan", fan);
       },
       1, "code 33"},
      {"an empty rectangle far outside the image, which draws nothing",
       [] {
         Bytes fan = read_file("data/font.bmp.fan");
         // Record 95 is 127 - 32. With its four edges equal the rectangle has no width or height,
         // so lying far outside the image does not count against it.
         for (int field = 0; field < 4; ++field) patch_u32(fan, 16 + 16 * 95 + 4 * field, 5000);  // code 127
         write_file("data/font.bmp.fan", fan);
       },
       0, "the show would start"},
      {"a line height of 0",
       [] {
         Bytes fan = read_file("data/font.bmp.fan");
         // 'A' is code 65, record 33, at byte 544, with its top at 548 and its bottom at 556. Both
         // at 0 make the glyph no rows high, which is reported as a line height of 0.
         patch_u32(fan, 16 + 16 * 33 + 12, 0);  // bottom of 'A' at the top of the image
         patch_u32(fan, 16 + 16 * 33 + 4, 0);
         write_file("data/font.bmp.fan", fan);
       },
       1, "line height"},
      {"a tune that is no MP3", [] { write_file("data/lmvend.mp3", std::string(4000, 'x')); }, 1, "lmvend.mp3:"},
      {"a text file as the audio library", [] { write_file("data/bass.dll", std::string("MZ not really")); }, 1,
       "not a loadable library"},
      {"a library without BASS_Free",
       [] { write_file("data/bass.dll", read_file(bin_path("libaudio_stub_without_BASS_Free.so"))); }, 1,
       "does not export BASS_Free"},
      {"an archive with a wrong magic", [] { write_file("stuff.dat", std::string("ZIPPED!!")); }, 1,
       "finds no asset at all"},
      {"an archive with a hidden duplicate",
       [] {
         // NAX.JPG is the same name to the lookup, which ignores case and takes the first entry,
         // so the one-byte second entry is reported as out of reach and not as a broken picture.
         write_file("stuff.dat", make_archive({{"nax.jpg", read_file("data/nax.jpg")},
                                               {"NAX.JPG", Bytes{'x'}},
                                               {"lmvend.mp3", read_file("data/lmvend.mp3")},
                                               {"bass.dll", read_file("data/bass.dll")}}));
       },
       0, "never reaches"},
      {"an archive whose entry for a picture runs past its end",
       [] {
         // kobu.jpg goes last, so cutting the end of the archive damages it and leaves the tune
         // and the library whole. The intact data/kobu.jpg is still there, yet the case expects
         // status 1: a damaged entry is not made good from the loose file.
         Bytes archive = make_archive({{"lmvend.mp3", read_file("data/lmvend.mp3")},
                                       {"bass.dll", read_file("data/bass.dll")},
                                       {"kobu.jpg", read_file("data/kobu.jpg")}});
         archive.resize(archive.size() - 3000);  // the second half of the picture
         write_file("stuff.dat", archive);
       },
       1, "kobu.jpg:"},
      {"an archive without the tune",
       [] { write_file("stuff.dat", make_archive({{"lmv26.txt", read_file("data/lmv26.txt")}})); }, 1,
       "lmvend.mp3: not found"},
      {"a results line too wide and a character without glyph",
       [] { write_file("data/lmv26.txt", std::string("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW\nok\t\n[EOF]\n")); }, 0,
       "wider than the 416-pixel strip"},
  };
  for (const Case& c : cases) {
    fresh_copy();
    // The working folder is copy/ just for the change; the tool then runs from outside with the
    // folder as its argument.
    std::filesystem::current_path("copy");
    c.change();
    std::filesystem::current_path("..");
    ToolRun run = run_tool("stuffpack", "check copy");
    EXPECT_EQ(run.status, c.status) << c.what << ":\n" << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.what << ":\n" << run.output;
  }
}

// stuff.dat made of the folder's eight assets, the text replaced by `text`.
void pack_data_with_text(const std::string& text) {
  // Works in the current folder, which the cases make copy/, and leaves the loose files alone, so
  // a packed text that differs from data/lmv26.txt draws a warning. The tune has to be packed
  // along with the text, since a show with an archive lacking it does not start.
  std::vector<ArchiveFile> files;
  for (const char* name : kAssets) {
    files.push_back({name, std::string(name) == "lmv26.txt" ? Bytes(text.begin(), text.end())
                                                            : read_file(std::string("data/") + name)});
  }
  write_file("stuff.dat", make_archive(files));
}

// 16 lines of 22 rows are 352, the fewest that cover 344; 15 would give 330.
std::string band_of_empty_lines() { return std::string(16, '\n'); }  // 344 rows of 22-row lines

// What `check DIR` says of a results text, by its lines in the file, and of a
// folder the show cannot run in; `absent` is what it must not say.
TEST(DemoAssets, CheckDirReadsTheTextAsWrittenAndTheFolderAsTheShowNeedsIt) {
  if (!file_exists(kFont)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  TempDir dir;
  make_demo("demo");
  const std::string lead = band_of_empty_lines();
  // Read as 58 characters, one dropped, and 11 on a line of their own.
  const std::string long_line = std::string(70, 'i');
  const std::string wide_line(30, 'W');
  struct Case {
    const char* what;
    std::function<void()> change;
    int status;
    std::vector<std::string> said;
    std::vector<std::string> absent;
  };
  // In the long-line case the file has 16 + 3 = 19 lines and the show reads 20; the wide line is
  // the show's 20th yet must be named 19, its place in the file. Scroll speeds are rows over the
  // tune's 30 seconds: 17 lines of 22 rows are 374, or 12.5 pixels a second, and a single line
  // gives 22 / 30 = 0.7. A lone \xE9 before a line feed is no valid UTF-8 sequence, so that text
  // must not get the UTF-8 advice.
  const std::vector<Case> cases = {
      {"a packed text without its marker stops at its entry's end",
       [&] { pack_data_with_text(lead + "Results\nfirst\n"); }, 0,
       {"has no [EOF] line", "18 lines", "data/lmv26.txt differs", "the show would start (2 warnings)"},
       {"no glyph", "1000"}},
      {"a long line, and the lines after it named by their place in the file",
       [&] { write_file("data/lmv26.txt", lead + "a\n" + long_line + "\n" + wide_line + "\n[EOF]\n"); }, 0,
       {"line 18 has 70 characters; the show shows 58 of them, drops the 59th and starts a new line with the rest",
        "line 19 is ", "20 lines as the show reads them (19 in the file)"},
       {"line 20 is", "line 18 is"}},
      {"CR LF line ends are one warning",
       [&] {
         std::string text;
         for (int i = 0; i < 16; ++i) text += "\r\n";
         write_file("data/lmv26.txt", text + "one\r\ntwo\r\n[EOF]\r\n");
       },
       0, {"has CR LF line ends", "the show would start (1 warning)"}, {"control code 13"}},
      {"UTF-8 points to stuffpack text",
       [&] { write_file("data/lmv26.txt", lead + "Caf\xC3\xA9 \xC3\x9c" "berdrive\n[EOF]\n"); }, 0,
       {"is UTF-8 (line 17: \"Caf\xC3\xA9", "stuffpack text FILE", "(1 warning)"}, {}},
      {"Latin-1 is not taken for UTF-8",
       [&] { write_file("data/lmv26.txt", lead + "Caf\xE9\n[EOF]\n"); }, 0, {"above code 127 (first on line 17"},
       {"stuffpack text"}},
      {"a text that starts in the band names the empty lines it needs",
       [&] { write_file("data/lmv26.txt", "\n\nTitle\n" + std::string(40, '\n') + "[EOF]\n"); }, 0,
       {"starts with 2 empty lines; with this font's 22-row lines, 16 empty lines fill the 344-row band"}, {}},
      {"few lines over a long tune crawl",
       [&] { write_file("data/lmv26.txt", lead + "Title\n[EOF]\n"); }, 0,
       {"scroll: 12.5 pixels a second", "(0 warnings)"}, {"crawls"}},
      {"one line over the whole tune crawls",
       [&] { write_file("data/lmv26.txt", "Title\n[EOF]\n"); }, 0, {"the text crawls at 0.7 pixels a second"}, {}},
      {"a loose file that differs from the archive's",
       [&] {
         // Every asset is packed first and the loose text changed afterwards. The other loose
         // files still equal their packed copies, so kobu.jpg must not be named.
         pack_data_with_text(lead + "Packed\n[EOF]\n");
         write_file("data/lmv26.txt", lead + "Changed since\n[EOF]\n");
       },
       0, {"data/lmv26.txt differs from the lmv26.txt in stuff.dat; the show uses the one in stuff.dat"},
       {"data/kobu.jpg differs"}},
      {"sound.dll cannot be made",
       [] {
         std::filesystem::create_directories("sound.dll");
         // The file inside is what makes this a refusal: an empty folder can be replaced, as the
         // next case shows.
         write_file("sound.dll/keep", std::string("not the show's"));
       },
       1, {"the show cannot write sound.dll in this folder (sound.dll there is a folder with files in it)",
           "would not start"}, {}},
      {"an empty folder at sound.dll is the show's to replace",
       [] { std::filesystem::create_directories("sound.dll"); }, 0, {}, {"cannot write sound.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_copy();
    std::filesystem::current_path("copy");
    c.change();
    std::filesystem::current_path("..");
    ToolRun run = run_tool("stuffpack", "check copy");
    EXPECT_EQ(run.status, c.status) << run.output;
    for (const std::string& said : c.said) EXPECT_NE(run.output.find(said), std::string::npos) << said << "\n" << run.output;
    for (const std::string& absent : c.absent) EXPECT_EQ(run.output.find(absent), std::string::npos) << absent << "\n" << run.output;
  }

  // A folder that is read-only to the user running the show (root writes anywhere,
  // so the check runs as another user then).
  const bool root = geteuid() == 0;
  // Without setpriv, root cannot run the check as another user, so the read-only part is left out
  // and the test ends here.
  if (root && std::system("setpriv --version >/dev/null 2>&1") != 0) return;
  fresh_copy();
  // The other user has to reach copy/ through this folder.
  std::filesystem::permissions(".", std::filesystem::perms::all);
  std::filesystem::permissions("copy", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  std::filesystem::permissions("copy", std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
  ToolRun run = run_command(std::string(root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                            bin_path("stuffpack") + " check copy 2>&1");
  // Write permission is given back before the expectations, so the folder's contents can be
  // deleted afterwards.
  std::filesystem::permissions("copy", std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("the show cannot write sound.dll in this folder (cannot create a file there"),
            std::string::npos)
      << run.output;
}

// A file of the wrong kind under an asset's name is named for what it is, in the
// same words by the show (here show-render, the real show headless) and by check.
TEST(DemoAssets, AFileOfAnotherKindIsNamedTheSameByTheShowAndByCheck) {
  if (!file_exists(kFont)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  TempDir dir;
  make_demo("demo");
  auto with_junk = [](std::string head, std::size_t size) {
    head.resize(size, '\xAB');
    return head;
  };
  // Starts as a 24-bit BMP of the required 256-pixel width and gets two header fields changed, so
  // the width cannot be what is refused; the expected message names the compression field.
  Bytes bmp32 = make_bmp24(solid_image(256, 8, 0));
  patch_u16(bmp32, kBmpBitCountOffset, 32);
  patch_u32(bmp32, kBmpCompressionOffset, 3);
  // The length is given because the text holds zero bytes, at which a plain literal would end: 4
  // bytes each for RIFF, the size, WAVE and "fmt ".
  std::string riff_wave("RIFF\x24\x10\0\0WAVEfmt ", 16);
  riff_wave.resize(4000, '\0');
  struct Case {
    const char* what;
    const char* asset;
    Bytes file;
    const char* words;
  };
  const std::string png = with_junk("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 3000);
  const Case cases[] = {
      {"a PNG renamed .jpg", "kobu.jpg", Bytes(png.begin(), png.end()),
       "this is a PNG image, not a JPEG (Not a JPEG file: starts with 0x89 0x50)"},
      {"a GIF renamed .jpg", "lmvend.jpg", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "this is a GIF image, not a JPEG"},
      {"a PNG renamed .bmp", "font.bmp", Bytes(png.begin(), png.end()), "this is a PNG image, not a BMP"},
      {"a 32-bit BMP", "font.bmp", bmp32,
       "unsupported BMP compression 3 (bit fields, as in 16- and 32-bit BMPs); the font image must be an "
       "uncompressed 8- or 24-bit BMP"},
      {"a WAV renamed .mp3", "lmvend.mp3", Bytes(riff_wave.begin(), riff_wave.end()),
       "lmvend.mp3 is a WAV sound, not an MP3 stream"},
      {"an Ogg renamed .mp3", "lmvend.mp3", Bytes{'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0},
       "lmvend.mp3 is an Ogg file (Vorbis or Opus sound), not an MP3 stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_copy();
    write_file(std::string("copy/data/") + c.asset, c.file);
    ToolRun check = run_tool("stuffpack", "check copy");
    EXPECT_EQ(check.status, 1) << check.output;
    EXPECT_NE(check.output.find(c.words), std::string::npos) << check.output;
    // The order of the redirections matters: error output goes to the captured stream first, then
    // standard output is dropped, so show.output holds the error text alone.
    ToolRun show = run_command("cd copy && " + bin_path("show-render") + " -q --esc-at 100 2>&1 >/dev/null");
    EXPECT_EQ(show.status, 1) << show.output;
    EXPECT_NE(show.output.find(c.words), std::string::npos) << show.output;
    // rfind from position 0 can match at the very beginning and nowhere else, so the message must
    // open with "show: ".
    EXPECT_EQ(show.output.rfind("show: ", 0), 0u) << show.output;
  }
}

// A folder that already holds a show is the organiser's: refused, and left as it
// was, unless --force is given.
TEST(DemoAssets, RefusesAFolderWithAssetsUnlessForced) {
  if (!file_exists(kFont)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  TempDir dir;
  const std::string own = "Our own results\n[EOF]\n";
  struct Case {
    const char* what;
    const char* existing;
  };
  for (const Case& c : {Case{"a text in data/", "data/lmv26.txt"}, Case{"an archive", "stuff.dat"}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("show");
    std::filesystem::create_directories("show/data");
    // The content is plain text even under the name stuff.dat, so the refusal cannot depend on
    // finding a readable archive.
    write_file(std::string("show/") + c.existing, own);
    ToolRun refused = run_tool("make-demo-assets", "show");
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find(c.existing), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("--force"), std::string::npos) << refused.output;
    EXPECT_EQ(read_file(std::string("show/") + c.existing), Bytes(own.begin(), own.end()));
    EXPECT_FALSE(file_exists("show/data/lmvend.jpg"));
    ToolRun forced = run_tool("make-demo-assets", "--force show");
    EXPECT_EQ(forced.status, 0) << forced.output;
    EXPECT_NE(read_file(std::string("show/") + c.existing), Bytes(own.begin(), own.end()));
  }
  // An empty folder, or one holding other files, is not a show.
  std::filesystem::remove_all("show");
  std::filesystem::create_directories("show/data");
  // data/ exists but is empty, and notes.txt is not an asset's name, so the set is made without
  // --force.
  write_file("show/notes.txt", own);
  EXPECT_EQ(run_tool("make-demo-assets", "show").status, 0);
}

// The data/ folder of a show given in place of the show folder would get a stuff.dat and
// a data/ of its own: refused, --force or not, naming the folder that was meant.
TEST(DemoAssets, RefusesTheDataFolderOfAShow) {
  TempDir dir;
  const std::string own = "Our own results\n[EOF]\n";
  write_file("pixelfjord/stuff.dat", own);
  write_file("pixelfjord/data/lmv26.txt", own);
  write_file("loose/kobu.jpg", own);
  struct Case {
    const char* from;  // the folder it is started in
    const char* args;
    const char* meant;
  };
  // The folder meant is the parent as seen from where the tool starts: data gives ., a bare .
  // gives .., and a trailing slash changes nothing. loose is not called data, so the picture in it
  // must be what gives it away.
  const Case cases[] = {
      {".", "pixelfjord/data", "make-demo-assets pixelfjord"},
      {".", "pixelfjord/data/", "make-demo-assets pixelfjord"},
      {".", "--force pixelfjord/data", "make-demo-assets pixelfjord"},
      {"pixelfjord", "data", "make-demo-assets ."},
      {"pixelfjord/data", ".", "make-demo-assets .."},
      {".", "loose", "make-demo-assets ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + ": " + c.args);
    CommandRun run =
        run_command("cd " + std::string(c.from) + " && " + bin_path("make-demo-assets") + " " + c.args + " 2>&1");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("looks like the data/ folder of a show"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("give the show folder: " + std::string(c.meant)), std::string::npos) << run.output;
  }
  // The cases share these folders, so this also covers the run with --force.
  EXPECT_FALSE(file_exists("pixelfjord/data/stuff.dat"));
  EXPECT_FALSE(file_exists("pixelfjord/data/data"));
  EXPECT_FALSE(file_exists("loose/data"));
  EXPECT_EQ(read_file("pixelfjord/data/lmv26.txt"), Bytes(own.begin(), own.end()));
}

TEST(DemoAssets, HelpAndUsageErrors) {
  ToolRun help = run_tool("make-demo-assets", "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: make-demo-assets"), std::string::npos);
  ToolRun version = run_tool("make-demo-assets", "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string("make-demo-assets ") + SHOW_VERSION + "\n");
  TempDir dir;
  // Status 2 is for a command line that cannot be accepted, 1 for one that is accepted but cannot
  // be carried out, as with the missing library below.
  EXPECT_EQ(run_tool("make-demo-assets", "").status, 2);
  EXPECT_EQ(run_tool("make-demo-assets", "a b").status, 2);
  EXPECT_EQ(run_tool("make-demo-assets", "a --frob").status, 2);
  EXPECT_EQ(run_tool("make-demo-assets", "a --audio-library").status, 2);
  ToolRun missing = run_tool("make-demo-assets", "out --audio-library no-such.so");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("no-such.so"), std::string::npos) << missing.output;
  EXPECT_FALSE(file_exists("out/stuff.dat"));
}

// The default library is the one in the program's own folder, wherever that is now: an
// installed or moved make-demo-assets must not copy one from the folder it was built in.
TEST(DemoAssets, DefaultLibraryIsTheOneBesideTheProgram) {
  TempDir dir;
  std::filesystem::create_directory("moved");
  // copy_file carries the permission bits over, so the copy can be run.
  std::filesystem::copy_file(bin_path("make-demo-assets"), "moved/make-demo-assets");
  const std::string beside =
      dir.path() + "/moved/" + std::filesystem::path(audio_library_path()).filename().string();

  // Nothing lies beside the moved program yet. The built library is still in its own folder, so a
  // program that remembered that place would succeed here and fail the test.
  CommandRun alone = run_command(dir.path() + "/moved/make-demo-assets out 2>&1");
  EXPECT_EQ(alone.status, 1) << alone.output;
  EXPECT_NE(alone.output.find(beside), std::string::npos) << alone.output;
  EXPECT_NE(alone.output.find("--audio-library"), std::string::npos) << alone.output;
  EXPECT_FALSE(file_exists("out/stuff.dat"));

  // Any file will do as the library here: make-demo-assets copies it, it does not load it.
  const std::string marker = "not the built library";
  write_file(beside, marker);
  CommandRun paired = run_command(dir.path() + "/moved/make-demo-assets out 2>&1");
  ASSERT_EQ(paired.status, 0) << paired.output;
  EXPECT_EQ(read_file("out/data/bass.dll"), Bytes(marker.begin(), marker.end()));
}
