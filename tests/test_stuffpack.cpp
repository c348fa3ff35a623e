// stuffpack: archives it writes are read back by the show's own lookup; damaged
// archives are reported, never crashed on; extract stays inside its folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/archive.h"
#include "support/asset_fixtures.h"
#include "support/fixtures.h"

namespace {

using ToolRun = CommandRun;

// Runs a tool from the build with its output and errors captured together.
ToolRun run_tool(const std::string& args) {
  return run_command(bin_path("stuffpack") + " " + args + " 2>&1");
}

Bytes read_asset_whole(const char* name) {
  std::FILE* stream = open_asset(name);
  if (!stream) return {};
  Bytes out;
  int c;
  while ((c = std::fgetc(stream)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  std::fclose(stream);
  return out;
}

std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

TEST(Stuffpack, RoundTripIsReadBackByTheShowsLookup) {
  TempDir dir;
  Bytes every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<std::uint8_t>(i));
  write_file("in/bytes.bin", every_byte);
  write_file("in/some picture.bmp", std::string("pretend BMP\r\n"));
  write_file("in/empty", Bytes{});

  ToolRun created = run_tool("create stuff.dat in/bytes.bin 'Font.BMP=in/some picture.bmp' in/empty");
  ASSERT_EQ(created.status, 0) << created.output;

  // The layout: magic, count, 32-byte entries, data right after the directory in order.
  Bytes archive = read_file("stuff.dat");
  ASSERT_GE(archive.size(), 8u + 3 * 32);
  EXPECT_EQ(std::string(archive.begin(), archive.begin() + 4), "DATA");
  EXPECT_EQ(get_u32(archive, 4), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&archive[8 + 32])), "Font.BMP");
  EXPECT_EQ(get_u32(archive, 8 + 24), 8u + 3 * 32);
  EXPECT_EQ(archive.size(), 8u + 3 * 32 + 256 + 13);

  // The show finds each by its rules: case-insensitive name, stream at the data.
  EXPECT_EQ(read_asset_whole("bytes.bin").size(), archive.size() - (8 + 3 * 32));  // runs to the archive's end
  std::FILE* stream = open_asset("font.bmp");
  ASSERT_NE(stream, nullptr);
  char head[14] = {};
  ASSERT_EQ(std::fread(head, 1, 13, stream), 13u);
  std::fclose(stream);
  EXPECT_STREQ(head, "pretend BMP\r\n");
  std::uint32_t size = 99;
  void* block = load_asset("BYTES.BIN", &size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(std::memcmp(block, every_byte.data(), 256), 0);
  std::free(block);
  block = load_asset("empty", &size);
  EXPECT_EQ(size, 0u);
  std::free(block);

  // Byte for byte the same when made again; list shows what was packed.
  ASSERT_EQ(run_tool("create again.dat in/bytes.bin 'Font.BMP=in/some picture.bmp' in/empty").status, 0);
  EXPECT_EQ(read_file("again.dat"), archive);
  ToolRun listed = run_tool("list stuff.dat");
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.output.find("Font.BMP"), std::string::npos) << listed.output;
  ToolRun json = run_tool("list --json stuff.dat");
  EXPECT_NE(json.output.find("{\"name\": \"bytes.bin\", \"offset\": 104, \"size\": 256, \"reached\": true}"),
            std::string::npos)
      << json.output;

  // Extract gives the same bytes back.
  ToolRun extracted = run_tool("extract stuff.dat -C out");
  ASSERT_EQ(extracted.status, 0) << extracted.output;
  EXPECT_EQ(read_file("out/bytes.bin"), every_byte);
  EXPECT_EQ(read_file("out/Font.BMP").size(), 13u);
  EXPECT_EQ(run_tool("check stuff.dat").status, 0);
}

TEST(Stuffpack, RefusedNamesLeaveNoArchive) {
  struct Case {
    const char* files;
    const char* message;
  };
  const Case cases[] = {
      {"in/twenty-four-characters.x", "at most 23"},
      {"in/a A=in/b", "given twice"},
      {"README=in/a readme=in/b", "given twice"},
      {"..=in/a", "not a file name"},
      {"in/missing", "cannot open"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("in/twenty-four-characters.x", std::string("x"));
    write_file("in/a", std::string("a"));
    write_file("in/A", std::string("A"));
    write_file("in/b", std::string("b"));
    write_file("stuff.dat", std::string("the old archive"));
    ToolRun run = run_tool(std::string("create stuff.dat ") + c.files);
    EXPECT_EQ(run.status, 1) << c.files;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.files << ": " << run.output;
    const std::string old = "the old archive";
    EXPECT_EQ(read_file("stuff.dat"), Bytes(old.begin(), old.end())) << c.files;
    // No temporary file stays behind.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(".")) files += e.is_regular_file();
    EXPECT_EQ(files, 1) << c.files;
  }
}

TEST(Stuffpack, DamagedArchivesAreReportedByEveryCommand) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"too short for the magic", Bytes{'D', 'A', 'T'}, "too short"});
  {
    Bytes b;
    put_archive_header(b, 0, "DATX");
    cases.push_back({"wrong magic", b, "does not begin with \"DATA\""});
  }
  cases.push_back({"no entry count", Bytes{'D', 'A', 'T', 'A', 1, 0}, "before the entry count"});
  {
    Bytes b;
    put_archive_header(b, 3);
    put_archive_entry(b, "one", 40, 0);
    cases.push_back({"directory beyond the end", b, "directory of 3 entries"});
  }
  {
    Bytes b;
    put_archive_header(b, 1);
    put_archive_entry(b, "far", 36, 100);
    b.resize(b.size() + 10, 'x');
    cases.push_back({"data beyond the end", b, "reaches beyond the end"});
  }
  {
    Bytes b;
    put_archive_header(b, 1);
    put_archive_entry(b, "huge", 0x80000000u, 0);
    cases.push_back({"offset of 2^31", b, "2^31 or more"});
  }
  {
    Bytes b;
    put_archive_header(b, 1);
    put_archive_entry(b, "abcdefghijklmnopqrstuvwxyz", 40, 0);
    cases.push_back({"name without NUL", b, "no NUL"});
  }
  {
    Bytes b;
    put_archive_header(b, 2);
    put_archive_entry(b, "Same.txt", 72, 1);
    put_archive_entry(b, "sAME.TXT", 73, 1);
    b.push_back('1');
    b.push_back('2');
    cases.push_back({"duplicate name", b, "never reaches"});
  }
  for (const Case& c : cases) {
    TempDir dir;
    write_file("damaged.dat", c.bytes);
    for (const char* command : {"check damaged.dat", "list damaged.dat", "list --json damaged.dat",
                                "extract damaged.dat -C out"}) {
      ToolRun run = run_tool(command);
      EXPECT_EQ(run.status, 1) << c.what << ", " << command << ": " << run.output;
      EXPECT_NE(run.output.find(c.message), std::string::npos) << c.what << ", " << command << ": " << run.output;
    }
  }
}

TEST(Stuffpack, ExtractNeverWritesOutsideItsFolder) {
  TempDir dir;
  const char* names[] = {"../x", "/abs-stuffpack", "a/b", "..", ".", "", "ok.txt"};
  Bytes b;
  const std::uint32_t count = sizeof names / sizeof names[0];
  put_archive_header(b, count);
  for (std::uint32_t i = 0; i < count; ++i) put_archive_entry(b, names[i], 8 + 32 * count + i, 1);
  for (std::uint32_t i = 0; i < count; ++i) b.push_back(static_cast<std::uint8_t>('A' + i));
  write_file("hostile.dat", b);
  std::filesystem::create_directories("deep/out");

  ToolRun run = run_tool("extract hostile.dat -C deep/out");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("folder part"), std::string::npos) << run.output;
  EXPECT_EQ(read_file("deep/out/ok.txt"), Bytes{'G'});
  EXPECT_FALSE(file_exists("deep/x"));
  EXPECT_FALSE(file_exists("/abs-stuffpack"));
  EXPECT_FALSE(file_exists("deep/out/a"));
  // Only ok.txt was written anywhere below the test's folder.
  int written = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(".")) written += e.is_regular_file();
  EXPECT_EQ(written, 2);  // hostile.dat and ok.txt

  // Asked for by name, a hostile entry is refused the same way.
  ToolRun named = run_tool("extract hostile.dat ../x -C deep/out");
  EXPECT_EQ(named.status, 1);
  EXPECT_FALSE(file_exists("deep/x"));
}

TEST(Stuffpack, ExtractByNameFollowsTheShowsMatching) {
  TempDir dir;
  Bytes b;
  put_archive_header(b, 2);
  put_archive_entry(b, "Tune.mp3", 72, 5);
  put_archive_entry(b, "tune.MP3", 77, 6);
  for (char c : std::string("firstsecond")) b.push_back(static_cast<std::uint8_t>(c));
  write_file("two.dat", b);

  ToolRun run = run_tool("extract two.dat TUNE.MP3 -C out");
  EXPECT_EQ(run.status, 1) << run.output;  // the hidden duplicate is damage all the same
  EXPECT_EQ(read_file("out/Tune.mp3"), Bytes({'f', 'i', 'r', 's', 't'}));
  EXPECT_FALSE(file_exists("out/tune.MP3"));

  write_file("one.dat", make_archive({{"a.txt", Bytes{'a'}}}));
  ToolRun missing = run_tool("extract one.dat b.txt -C out2");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("no entry \"b.txt\""), std::string::npos) << missing.output;
  EXPECT_FALSE(file_exists("out2/b.txt"));
}

TEST(Stuffpack, HelpAndUsageErrors) {
  for (const char* args : {"--help", "create --help", "list --help", "extract --help", "check --help"}) {
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << args;
    EXPECT_NE(run.output.find("usage: stuffpack"), std::string::npos) << args;
  }
  TempDir dir;
  for (const char* args : {"", "frobnicate", "create", "list", "list a b", "list --bogus a", "extract",
                           "extract a.dat -C", "check", "check a b"}) {
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2) << "'" << args << "': " << run.output;
    EXPECT_NE(run.output.find("usage:"), std::string::npos) << args;
  }
  ToolRun missing = run_tool("check no-such.dat");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("cannot open"), std::string::npos) << missing.output;
}
