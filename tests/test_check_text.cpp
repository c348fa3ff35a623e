// `stuffpack check DIR` on results texts and fonts as organisers make them: what
// the show would cut, draw or lose is said in plain words, once per kind, and a
// text or archive that is wrong throughout gives a few lines, not millions.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/asset_fixtures.h"
#include "support/fixtures.h"

namespace {

// Runs the built programs as child commands and searches the text they print. The fixture has
// make-demo-assets build a show folder in demo/ and deletes its archive, so a test changes what
// check sees by overwriting a loose file under demo/data. Cases within a test share that folder:
// each writes what it needs over the case before, and whatever it adds stays for the cases after
// it.
const char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// The arguments go into the command line unquoted, so one string can carry several. Error output
// is folded into the captured text, so a phrase is found whichever stream it came from.
CommandRun run_tool(const std::string& tool, const std::string& args) {
  return run_command(bin_path(tool) + " " + args + " 2>&1");
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The demo's 22-row font fills the band with 16 empty lines.
const std::string kLead(16, '\n');

// Both ends are included. After the 16 lines of kLead, a run from 17 makes each line's words name
// its own place in the file.
std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

class CheckText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!file_exists(kFont)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    CommandRun made = run_tool("make-demo-assets", "demo");
    ASSERT_EQ(made.status, 0) << made.output;
    std::filesystem::remove("demo/stuff.dat");  // the loose files are the show's then
  }
  CommandRun check() { return run_tool("stuffpack", "check demo"); }

  // A member, so the temporary folder exists before SetUp and outlasts the test body, whose
  // relative paths lie in it.
  TempDir dir_;
};

}  // namespace

TEST_F(CheckText, SaysWhatTheShowMakesOfTheText) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> said;
    std::vector<std::string> absent;
  };
  // 58 characters is the most the show keeps on one line; the CR becomes the 59th, which is
  // dropped, and the empty rest makes a line of its own.
  const std::string line58(58, 'i');
  // The literal is split because a hex escape takes every hex digit that follows, and the C, a and
  // f of Caf are such digits.
  std::string raw_export = "\xEF\xBB\xBF" "Caf\xC3\xA9\r\n";
  for (int i = 0; i < 40; ++i) raw_export += "r\xC3\xA9sultat\t" + std::to_string(i) + "\x01\r\n";
  const std::vector<Case> cases = {
      {"lines past the thousandth are named as lost",
       kLead + numbered_lines(17, 1200) + "[EOF]\n",
       {"1000 lines as the show reads them (1200 in the file)",
        "it takes the first 1000 lines and never shows line 1001 to line 1200 (200 lines, the first \"line 1001\")"},
       {"no [EOF] line"}},
      {"without a marker too",
       kLead + numbered_lines(17, 1003),
       {"never shows line 1001 to line 1003 (3 lines, the first \"line 1001\")"},
       {"no [EOF] line"}},
      {"a long line takes two of the thousand",
       kLead + numbered_lines(17, 998) + std::string(100, 'w') + "\n" + numbered_lines(1000, 1004) + "[EOF]\n",
       {"never shows line 1000 to line 1004 (5 lines, the first \"line 1000\")"},
       {}},
      {"a thousand lines are all shown", kLead + numbered_lines(17, 1000) + "[EOF]\n", {"1000 lines"},
       {"never shows", "no [EOF] line"}},
      {"CR LF says what the show draws",
       kLead + "one\r\n" + line58 + "\r\ntwo\r\n[EOF]\r\n",
       {"has CR LF line ends (3 lines): the show keeps each CR as a character of its line; it has no glyph, so "
        "the show skips it and draws the line as without it",
        "line 18 has 58 characters before its CR, so the show draws an empty line after it",
        "`stuffpack text FILE` writes LF line ends"},
       {"control code 13"}},
      {"a tab is told once per line, with the fix",
       kLead + "a\tb\tc\nd\te\n[EOF]\n",
       {"lmv26.txt: 2 lines hold tabs (lines 17, 18)", "`stuffpack text --tabs 8 FILE` or `expand -t 8 FILE`",
        "(1 warning)"},
       {"control code 9"}},
      {"UTF-16 is named for what it is",
       std::string("\xFF\xFE", 2) + [] {
         std::string wide;
         // Each character gets a zero byte after it, low byte first as in little-endian UTF-16.
         // The zero is added as a char, because a "\0" literal would count as an empty string.
         for (char c : kLead + "Title\n[EOF]\n") wide += std::string(1, c) + '\0';
         return wide;
       }(),
       {"lmv26.txt is UTF-16 (little-endian, with a byte-order mark): this text is UTF-16; save it as UTF-8"},
       {"NUL", "control code"}},
      {"a wide line's traces stay to the end",
       kLead + std::string(30, 'W') + "\n[EOF]\n",
       {"it leaves traces beside the strip that stay on the screen to the end of the show, the closing included"},
       {}},
      {"a raw export: the hint first, then one line per kind",
       raw_export,
       {"is UTF-8 (line 1", "41 lines)", "40 lines hold tabs (lines 2, 3, 4, ...)",
        "holds 40 control codes, which have no glyph and are not drawn (line 2 character 12: code 1, line 3 "
        "character 12: code 1, line 4 character 12: code 1, ...)"},
       {}},
      {"a text too long for its tune races",
       kLead + numbered_lines(17, 1000) + "[EOF]\n",
       {"too fast to read (above about 120)"},
       {"crawls"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("demo/data/lmv26.txt", c.text);
    CommandRun run = check();
    EXPECT_EQ(run.status, 0) << run.output;
    for (const std::string& said : c.said) EXPECT_NE(run.output.find(said), std::string::npos) << said << "\n" << run.output;
    for (const std::string& absent : c.absent) EXPECT_EQ(run.output.find(absent), std::string::npos) << absent << "\n" << run.output;
  }
  // The raw export's hint comes before what goes wrong line by line.
  write_file("demo/data/lmv26.txt", raw_export);
  CommandRun run = check();
  // A missing UTF-8 hint would give npos, the largest value, and so fail the comparison.
  EXPECT_LT(run.output.find("is UTF-8"), run.output.find("hold tabs")) << run.output;
}

TEST_F(CheckText, WrongThroughoutStaysShort) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string said;
  };
  // The archive case stands last because the stuff.dat it writes stays in demo/ and would be read
  // in place of a loose text; the check after the loop also needs it.
  const std::vector<Case> cases = {
      {"a text of zero bytes", [] { write_file("demo/data/lmv26.txt", std::string(300000, '\0')); },
       "holds 300000 NUL bytes"},
      {"control codes on every line",
       [] {
         std::string text = kLead;
         // Two codes on each of 900 lines make the 1800. The literal is split because b is a hex
         // digit.
         for (int i = 0; i < 900; ++i) text += "a\x02" "b\x03\n";
         write_file("demo/data/lmv26.txt", text + "[EOF]\n");
       },
       "holds 1800 control codes"},
      {"an archive of many entries past its end",
       [] {
         Bytes archive;
         put_archive_header(archive, 20000);
         // Each entry carries the number 1u << 30, far beyond the bytes written, so 20000
         // complaints are due: three are printed and 19997 summed up.
         for (int i = 0; i < 20000; ++i) put_archive_entry(archive, "e" + std::to_string(i), 1u << 30, 16);
         write_file("demo/stuff.dat", archive);
       },
       "... and 19997 more like the above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    CommandRun run = check();
    EXPECT_LT(count_of(run.output, "\n"), 40u) << run.output.substr(0, 3000);
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output.substr(0, 3000);
  }
  // The archive alone, as `check ARCHIVE` reads it.
  CommandRun run = run_tool("stuffpack", "check demo/stuff.dat");
  EXPECT_EQ(run.status, 1);
  EXPECT_LT(count_of(run.output, "\n"), 10u) << run.output.substr(0, 3000);
}

// The closing messages are drawn in the show's font: check and fontgen say when a
// large font cuts them at the screen's edges or draws them over their pictures.
TEST_F(CheckText, ClosingMessagesThatDoNotFitAreNamed) {
  struct Case {
    const char* size;
    std::vector<std::string> said;
    std::vector<std::string> absent;
  };
  // A picture 128 pixels wide at one edge leaves a centred message 800 - 2 * 128 = 544 pixels. At
  // 562 it spans columns 119 to 680, past column 672 where nax.jpg begins.
  const std::vector<Case> cases = {
      {"18", {}, {"closing message"}},
      {"40",
       {"the closing message \"GGia'... Premi ESC, va' ...\" is 562 pixels wide and 48 rows high; drawn over the "
        "closing picture nax.jpg (columns 672 to 799); it keeps clear of it up to 544 pixels wide"},
       {"Com?", "cut at both edges"}},
      {"64",
       {"\"Com? Tutt'acca' sta'?\" is 762 pixels wide", "drawn over the closing picture kobu.jpg (columns 0 to 127)",
        "\"GGia'... Premi ESC, va' ...\" is 900 pixels wide and 76 rows high; wider than the 800-pixel screen, cut "
        "at both edges"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    CommandRun made = run_tool("fontgen", std::string(kFont) + " -o demo/data/font.bmp --size " + c.size);
    ASSERT_EQ(made.status, 0) << made.output;
    write_file("demo/data/lmv26.txt", std::string(20, '\n') + "Title\n[EOF]\n");
    CommandRun run = check();
    EXPECT_EQ(run.status, 0) << run.output;
    for (const CommandRun* r : {&made, &run}) {
      for (const std::string& said : c.said) EXPECT_NE(r->output.find(said), std::string::npos) << said << "\n" << r->output;
      for (const std::string& absent : c.absent) EXPECT_EQ(r->output.find(absent), std::string::npos) << absent << "\n" << r->output;
    }
    // At size 64 the three phrases describe two messages, since two of them belong to the same
    // one, hence 2 and not 3.
    EXPECT_EQ(count_of(made.output, "closing message"), c.said.empty() ? 0u : c.said.size() == 1 ? 1u : 2u);
  }
}
