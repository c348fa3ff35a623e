// stuffpack: archives it writes are read back by the show's own lookup; damaged
// archives are reported, never crashed on; extract stays inside its folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/archive.h"
#include "stuffpack_archive.h"
#include "support/asset_fixtures.h"
#include "support/fixtures.h"

namespace {

using ToolRun = CommandRun;

// Runs a tool from the build with its output and errors captured together.
ToolRun run_tool(const std::string& args) {
  // The arguments are one string in shell syntax, so a name with a space needs its own quotes, as
  // 'Font.BMP=in/some picture.bmp' has below. Joining the two streams lets a test look for a
  // message in output without knowing which stream the tool wrote it to.
  return run_command(bin_path("stuffpack") + " " + args + " 2>&1");
}

// Reads from where open_asset leaves the stream to the end of the file, not to the end of the
// entry, so for an archived asset the result also holds the data of the entries behind it. An
// asset that is not found gives the same empty result as a stream with nothing left.
Bytes read_asset_whole(const char* name) {
  std::FILE* stream = open_asset(name);
  if (!stream) return {};
  Bytes out;
  // An int, not a char: fgetc gives bytes as 0 to 255 and EOF as a negative value, so a 0xFF byte
  // in the data does not end the loop.
  int c;
  while ((c = std::fgetc(stream)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  std::fclose(stream);
  return out;
}

// Reads a little-endian number: bytes 03 00 00 00 give 3. The top byte is made unsigned before its
// shift, since a byte of 0x80 or more shifted by 24 would not fit an int. Nothing checks the
// range, so the caller makes sure that at + 3 is inside b, as the tests do with an ASSERT_GE on
// the size.
std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

// Packs three files, checks the raw bytes of the archive, then reads it through open_asset and
// load_asset and at last through the tool's own list, extract and check. A mistake that the writer
// and the reader of the tool had in common would still show in the first two steps.
TEST(Stuffpack, RoundTripIsReadBackByTheShowsLookup) {
  TempDir dir;
  // All 256 byte values, so a NUL, a line end or 0xFF that was treated as text anywhere on the way
  // would change the data.
  Bytes every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<std::uint8_t>(i));
  write_file("in/bytes.bin", every_byte);
  // 13 bytes: 11 of text, then CR LF, which must come through unconverted. The space in the file's
  // name tests the quoting and the NAME=FILE form.
  write_file("in/some picture.bmp", std::string("pretend BMP\r\n"));
  // An entry of size 0 takes a place in the directory but adds no data.
  write_file("in/empty", Bytes{});

  // A plain path is stored under its last part, bytes.bin; NAME=FILE stores the file under the
  // name before the equals sign. The order of the arguments is the order of the entries.
  ToolRun created = run_tool("create stuff.dat in/bytes.bin 'Font.BMP=in/some picture.bmp' in/empty");
  ASSERT_EQ(created.status, 0) << created.output;

  // The layout: magic, count, 32-byte entries, data right after the directory in order.
  Bytes archive = read_file("stuff.dat");
  // Stops the test here if the directory is not all there, because the lines below index into it.
  // The directory ends at 8 + 3 * 32 = 104.
  ASSERT_GE(archive.size(), 8u + 3 * 32);
  EXPECT_EQ(std::string(archive.begin(), archive.begin() + 4), "DATA");
  EXPECT_EQ(get_u32(archive, 4), 3u);
  // The second entry begins at 8 + 32 = 40 with its name, read here as a C string up to its NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&archive[8 + 32])), "Font.BMP");
  // An entry's offset field follows its 24 bytes of name, so the first entry's is at 8 + 24 = 32.
  // It counts from the start of the archive and must be 104, right behind the directory.
  EXPECT_EQ(get_u32(archive, 8 + 24), 8u + 3 * 32);
  // 104 + 256 + 13 + 0 = 373 bytes: no padding between the files' data and nothing after it.
  EXPECT_EQ(archive.size(), 8u + 3 * 32 + 256 + 13);

  // The show finds each by its rules: case-insensitive name, stream at the data.
  EXPECT_EQ(read_asset_whole("bytes.bin").size(), archive.size() - (8 + 3 * 32));  // runs to the archive's end
  // The entry is stored as Font.BMP, so finding it in small letters shows that case is ignored. It
  // is the second entry, so a stream left at the start of the data would give the bytes of
  // bytes.bin.
  std::FILE* stream = open_asset("font.bmp");
  ASSERT_NE(stream, nullptr);
  // One byte more than is read: the last stays zero and ends the string for the comparison below.
  char head[14] = {};
  ASSERT_EQ(std::fread(head, 1, 13, stream), 13u);
  std::fclose(stream);
  EXPECT_STREQ(head, "pretend BMP\r\n");
  // A value that fits none of the entries, so the check on 256 passes only if load_asset sets the
  // size.
  std::uint32_t size = 99;
  void* block = load_asset("BYTES.BIN", &size);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size, 256u);
  EXPECT_EQ(std::memcmp(block, every_byte.data(), 256), 0);
  // The block belongs to the caller and comes from the C allocator, so it goes back with free, not
  // delete.
  std::free(block);
  // The pointer is not checked, only the size, which has to change from the 256 of the load
  // before; free accepts a null pointer as well.
  block = load_asset("empty", &size);
  EXPECT_EQ(size, 0u);
  std::free(block);

  // Byte for byte the same when made again; list shows what was packed.
  ASSERT_EQ(run_tool("create again.dat in/bytes.bin 'Font.BMP=in/some picture.bmp' in/empty").status, 0);
  // The same input has to give the same bytes, which rules out a time stamp or leftover memory in
  // the unused part of a name field.
  EXPECT_EQ(read_file("again.dat"), archive);
  ToolRun listed = run_tool("list stuff.dat");
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.output.find("Font.BMP"), std::string::npos) << listed.output;
  // The offset 104 is the end of the three-entry directory. The spacing is compared too, so a
  // change in the JSON's layout breaks this check.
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

// A refused create must leave the folder as it found it: status 1, a reason, the old archive
// untouched and no temporary file.
TEST(Stuffpack, RefusedNamesLeaveNoArchive) {
  struct Case {
    const char* files;
    const char* message;
  };
  // The long name has 24 characters, one more than fits beside the NUL in the 24-byte field. A and
  // a, or README and readme, count as the same name because the show's lookup ignores case, so the
  // second file could not be found.
  const Case cases[] = {
      {"in/twenty-four-characters.x", "at most 23"},
      {"in/a A=in/b", "given twice"},
      {"README=in/a readme=in/b", "given twice"},
      {"..=in/a", "not a file name"},
      {"in/missing", "cannot open"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that what one create leaves cannot upset the count of files
    // in the next.
    TempDir dir;
    write_file("in/twenty-four-characters.x", std::string("x"));
    write_file("in/a", std::string("a"));
    write_file("in/A", std::string("A"));
    write_file("in/b", std::string("b"));
    // Not a real archive, just known bytes at the target: they show whether a refused create
    // touched the file before it gave up.
    write_file("stuff.dat", std::string("the old archive"));
    ToolRun run = run_tool(std::string("create stuff.dat ") + c.files);
    EXPECT_EQ(run.status, 1) << c.files;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.files << ": " << run.output;
    const std::string old = "the old archive";
    EXPECT_EQ(read_file("stuff.dat"), Bytes(old.begin(), old.end())) << c.files;
    // No temporary file stays behind.
    int files = 0;
    // The iterator does not go into in/, and in/ is no regular file, so stuff.dat alone gives 1. A
    // temporary file beside it would make it 2.
    for (const auto& e : std::filesystem::directory_iterator(".")) files += e.is_regular_file();
    EXPECT_EQ(files, 1) << c.files;
  }
}

// Builds one archive for each kind of damage and gives it to four commands, each of which has to
// name the damage and end with status 1. The archives are made by hand, since create would not
// write them.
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
  // Six bytes: the magic is whole, but only two of the four bytes of the count are there.
  cases.push_back({"no entry count", Bytes{'D', 'A', 'T', 'A', 1, 0}, "before the entry count"});
  {
    Bytes b;
    // The count promises three entries, a directory that ends at 8 + 3 * 32 = 104, but with one
    // entry the file ends at 40.
    put_archive_header(b, 3);
    put_archive_entry(b, "one", 40, 0);
    cases.push_back({"directory beyond the end", b, "directory of 3 entries"});
  }
  {
    Bytes b;
    put_archive_header(b, 1);
    // The entry claims bytes 36 to 136, while the file has 8 + 32 + 10 = 50.
    put_archive_entry(b, "far", 36, 100);
    b.resize(b.size() + 10, 'x');
    cases.push_back({"data beyond the end", b, "reaches beyond the end"});
  }
  {
    Bytes b;
    put_archive_header(b, 1);
    // With size 0 the entry asks for no data, so the complaint is about the offset itself: 2^31 is
    // the first value that a signed 32-bit number cannot hold.
    put_archive_entry(b, "huge", 0x80000000u, 0);
    cases.push_back({"offset of 2^31", b, "2^31 or more"});
  }
  {
    Bytes b;
    put_archive_header(b, 1);
    // 26 letters are more than the 24-byte name field holds, so the field is full of letters and
    // has no NUL to end the name.
    put_archive_entry(b, "abcdefghijklmnopqrstuvwxyz", 40, 0);
    cases.push_back({"name without NUL", b, "no NUL"});
  }
  {
    Bytes b;
    put_archive_header(b, 2);
    // The data begins at 8 + 2 * 32 = 72 and both entries lie inside the file. Only the names are
    // wrong: they differ in case alone, so a lookup stops at the first and never gets to the
    // second.
    put_archive_entry(b, "Same.txt", 72, 1);
    put_archive_entry(b, "sAME.TXT", 73, 1);
    b.push_back('1');
    b.push_back('2');
    cases.push_back({"duplicate name", b, "never reaches"});
  }
  for (const Case& c : cases) {
    TempDir dir;
    write_file("damaged.dat", c.bytes);
    // list and extract are held to the same status as check: damage gives 1 even where the command
    // could still do part of its work.
    for (const char* command : {"check damaged.dat", "list damaged.dat", "list --json damaged.dat",
                                "extract damaged.dat -C out"}) {
      ToolRun run = run_tool(command);
      EXPECT_EQ(run.status, 1) << c.what << ", " << command << ": " << run.output;
      EXPECT_NE(run.output.find(c.message), std::string::npos) << c.what << ", " << command << ": " << run.output;
    }
  }
}

// An archive name with a link planted at it: the link is replaced by the archive, and
// the file it pointed to stays as it was (the same for extract's outputs).
TEST(Stuffpack, OutputsReplaceAPlantedLinkRatherThanWriteThroughIt) {
  TempDir dir;
  const std::string precious = "precious\n";
  write_file("precious.txt", precious);
  write_file("in/lmv26.txt", std::string("text\n"));
  std::filesystem::create_symlink("precious.txt", "stuff.dat");
  std::filesystem::create_directories("out");
  // A link's relative target counts from the folder the link is in, hence the "../" here and none
  // for stuff.dat above.
  std::filesystem::create_symlink("../precious.txt", "out/lmv26.txt");

  ToolRun created = run_tool("create stuff.dat in/lmv26.txt");
  ASSERT_EQ(created.status, 0) << created.output;
  // Succeeds without --force although the linked file's text differs from the archive's: a link in
  // the way does not count as an edited file that has to be kept.
  ToolRun extracted = run_tool("extract stuff.dat -C out");
  ASSERT_EQ(extracted.status, 0) << extracted.output;

  EXPECT_EQ(read_file("precious.txt"), Bytes(precious.begin(), precious.end()));
  for (const char* name : {"stuff.dat", "out/lmv26.txt"}) {
    SCOPED_TRACE(name);
    // Both checks are needed: is_regular_file follows links, so it would also be true for a link
    // still pointing at precious.txt.
    EXPECT_FALSE(std::filesystem::is_symlink(name));
    EXPECT_TRUE(std::filesystem::is_regular_file(name));
  }
  EXPECT_EQ(read_file("out/lmv26.txt"), Bytes({'t', 'e', 'x', 't', '\n'}));
}

// An edited file in the folder is never lost to the archive's copy without --force:
// the run lists what differs and writes nothing at all, not even the new files.
TEST(Stuffpack, ExtractKeepsEditedFilesUnlessForced) {
  TempDir dir;
  write_file("in/a.txt", std::string("archived a"));
  write_file("in/b.txt", std::string("archived b"));
  write_file("in/c.txt", std::string("archived c"));
  ASSERT_EQ(run_tool("create stuff.dat in/a.txt in/b.txt in/c.txt").status, 0);
  // The three files stand for the three states extract meets: a.txt differs from its entry, b.txt
  // is the same, and c.txt is not there yet.
  write_file("data/a.txt", std::string("edited a"));
  write_file("data/b.txt", std::string("archived b"));

  ToolRun refused = run_tool("extract stuff.dat -C data");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("data/a.txt differs from the a.txt in stuff.dat"), std::string::npos)
      << refused.output;
  // A file that already equals its entry loses nothing, so it is neither listed nor counted in the
  // "1 file" below.
  EXPECT_EQ(refused.output.find("b.txt differs"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("nothing written: 1 file would be replaced; give --force"), std::string::npos)
      << refused.output;
  EXPECT_EQ(read_file("data/a.txt"), Bytes({'e', 'd', 'i', 't', 'e', 'd', ' ', 'a'}));
  // c.txt was in nobody's way, yet it is not written: the comparison of all files comes before the
  // first write, so a refusal never leaves a folder half extracted.
  EXPECT_FALSE(file_exists("data/c.txt"));
  // Temporary files have names that begin with a dot, so one dot name here would mean that extract
  // had started to write.
  for (const auto& e : std::filesystem::directory_iterator("data")) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
  }

  // Naming the entry is no consent to replace the file. A.TXT finds a.txt, as in the show's
  // lookup, and is refused in the same way.
  ToolRun named = run_tool("extract stuff.dat A.TXT -C data");
  EXPECT_EQ(named.status, 1) << named.output;
  // "edited a" has 8 bytes and "archived a" has 10, so the size tells which of the two is there.
  EXPECT_EQ(read_file("data/a.txt").size(), 8u);

  // The report keeps apart what was replaced and what was the same already, so that --force still
  // shows which edits were lost.
  ToolRun forced = run_tool("extract stuff.dat -C data --force");
  EXPECT_EQ(forced.status, 0) << forced.output;
  EXPECT_NE(forced.output.find("a.txt (replaced)"), std::string::npos) << forced.output;
  EXPECT_NE(forced.output.find("b.txt (unchanged)"), std::string::npos) << forced.output;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(read_file(std::string("data/") + name), read_file(std::string("in/") + name)) << name;
  }
}

// A create killed mid-write leaves ".stuff.dat.XXXXXX": check names it, the next create
// of that archive removes it. Only its own: not one a running create holds (locked), not
// another archive's, not a name of another pattern, not a link.
TEST(Stuffpack, LeftoversOfAKilledCreateAreNamedAndCleared) {
  TempDir dir;
  write_file("data/lmv26.txt", std::string("text\n[EOF]\n"));
  // 20 bytes, the size that the messages below have to give.
  const std::string partial = "DATA half an archive";
  // The pattern is a dot, the target's name, a dot and six characters. Each file here breaks one
  // condition for removal by create: busy99 will be locked, .other.dat belongs to another archive,
  // "old" has three characters, link00 is a link, and the one in data/ belongs to data/lmv26.txt.
  // Ab12Cd alone meets them all.
  write_file(".stuff.dat.Ab12Cd", partial);
  write_file(".stuff.dat.busy99", partial);
  write_file(".other.dat.Ab12Cd", partial);
  write_file(".stuff.dat.old", partial);
  write_file("elsewhere", partial);
  std::filesystem::create_symlink("elsewhere", ".stuff.dat.link00");
  write_file("data/.lmv26.txt.Zz9yX8", partial);
  // A create under way holds its temporary file locked.
  const int busy = open(".stuff.dat.busy99", O_RDONLY);
  ASSERT_GE(busy, 0);
  // The lock lasts as long as this descriptor is open, so it has to stay open until the create
  // below has run. An exclusive flock works on a descriptor opened for reading.
  ASSERT_EQ(flock(busy, LOCK_EX), 0);

  // With no archive at all yet, checking it names them too.
  ToolRun no_archive = run_tool("check stuff.dat");
  EXPECT_EQ(no_archive.status, 1);
  EXPECT_NE(no_archive.output.find("cannot open \"stuff.dat\""), std::string::npos) << no_archive.output;
  EXPECT_NE(no_archive.output.find(".stuff.dat.Ab12Cd (20 bytes) is left over"), std::string::npos)
      << no_archive.output;

  // Given a folder, check looks beside the archive and inside data/ as well, so it finds the
  // leftover of data/lmv26.txt too.
  ToolRun checked = run_tool("check .");
  EXPECT_NE(checked.output.find("warning: .stuff.dat.Ab12Cd (20 bytes) is left over from a write of stuff.dat "
                                "that was stopped; the next `stuffpack create stuff.dat` removes it"),
            std::string::npos)
      << checked.output;
  EXPECT_NE(checked.output.find(".stuff.dat.busy99 (20 bytes): stuff.dat is being written right now"),
            std::string::npos)
      << checked.output;
  EXPECT_NE(checked.output.find("data/.lmv26.txt.Zz9yX8 (20 bytes) is left over"), std::string::npos)
      << checked.output;
  // Files that are no leftovers of a write to stuff.dat must not be mentioned, or the advice to
  // run create would promise a removal that does not happen.
  for (const char* other : {".other.dat", ".stuff.dat.old", ".stuff.dat.link00"}) {
    EXPECT_EQ(checked.output.find(other), std::string::npos) << other << ":\n" << checked.output;
  }

  ToolRun created = run_tool("create stuff.dat data/lmv26.txt");
  ASSERT_EQ(created.status, 0) << created.output;
  EXPECT_NE(created.output.find("removed .stuff.dat.Ab12Cd (20 bytes)"), std::string::npos) << created.output;
  EXPECT_FALSE(file_exists(".stuff.dat.Ab12Cd"));
  // "elsewhere" is in the list because .stuff.dat.link00 points to it: a create that followed the
  // link would have removed or changed it.
  for (const char* kept : {".stuff.dat.busy99", ".other.dat.Ab12Cd", ".stuff.dat.old", "elsewhere",
                           "data/.lmv26.txt.Zz9yX8"}) {
    EXPECT_EQ(read_file(kept), Bytes(partial.begin(), partial.end())) << kept;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(".stuff.dat.link00"));
  // Closing the descriptor releases the lock. The file itself stays the same, so the lock alone
  // decides between "being written right now" and "left over".
  close(busy);

  // Once its writer has gone, the next check of the archive names it too.
  ToolRun archive_check = run_tool("check stuff.dat");
  EXPECT_NE(archive_check.output.find(".stuff.dat.busy99 (20 bytes) is left over"), std::string::npos)
      << archive_check.output;
}

// What check finds instead of a missing name: the archive or an asset in another
// letter case, a near miss, the archive inside data/, a data/ folder checked for the
// show folder; each not-found line names the folder looked in.
TEST(Stuffpack, CheckSaysWhatItFoundInsteadOfAMissingName) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table capture nothing. Each runs inside the
    // case's own folder and uses paths relative to it.
    void (*setup)();
    const char* check_in;  // the folder check is given, from the test's folder
    const char* said;      // "{}" stands for the test's folder
  };
  // make_archive({}) gives an archive without entries: enough to be recognised by its content,
  // while the assets are still missing. So each case ends with status 1, also where the expected
  // line is only a warning.
  const Case cases[] = {
      {"nothing at all", [] {}, ".", "error: lmvend.jpg: not found: no stuff.dat and no data/lmvend.jpg in {}"},
      {"an archive of another kind", [] { write_file("stuff.dat", std::string("ZIPPED!!")); }, ".",
       "error: lmvend.jpg: not found: the stuff.dat in {} does not begin with \"DATA\""},
      {"the folder named in full", [] {}, ".", "checking the show folder . ({})\n"},
      {"the archive in capitals", [] { write_file("Stuff.DAT", make_archive({})); }, ".",
       "warning: no stuff.dat, but Stuff.DAT: the show reads the archive only by the name stuff.dat"},
      {"a near miss", [] { write_file("stuf.dat", make_archive({})); }, ".",
       "warning: no stuff.dat, but stuf.dat: the show reads only the name stuff.dat (rename it: it is an archive)"},
      {"the archive inside data/", [] { write_file("data/stuff.dat", make_archive({})); }, ".",
       "warning: no stuff.dat here, but data/stuff.dat: the show reads the archive beside data/"},
      {"a picture in other letters", [] { write_file("data/Lmvend.JPG", std::string("x")); }, ".",
       "error: lmvend.jpg: not found: no stuff.dat and no data/lmvend.jpg in {}; data/Lmvend.JPG differs only in "
       "case: rename it lmvend.jpg"},
      {"the data/ folder checked", [] { write_file("show/data/kobu.jpg", std::string("x")); }, "show/data",
       "warning: this looks like a data/ folder (it holds kobu.jpg itself, not in a data/ folder); start in the "
       "folder above: stuffpack check show"},
      {"the data/ folder checked from inside", [] { write_file("show/data/kobu.jpg", std::string("x")); },
       "show/data", "error: kobu.jpg: not found: no stuff.dat and no data/kobu.jpg in {}/show/data; this looks like "
       "a data/ folder; start in the folder above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.setup();
    ToolRun run = run_tool(std::string("check ") + c.check_in);
    EXPECT_EQ(run.status, 1) << run.output;
    std::string said = c.said;
    // Replaces the first "{}" only; no case has more than one, and some have none. The folder is
    // known only at run time, so the table cannot hold its name.
    if (const std::size_t at = said.find("{}"); at != std::string::npos) {
      said.replace(at, 2, std::filesystem::current_path().string());
    }
    EXPECT_NE(run.output.find(said), std::string::npos) << run.output;
  }
}

// The mistakes of a first create: the archive's name left out before --from, a folder
// given as a file, an old archive swept up with data/*. Each is answered with the command
// meant (status 2) or refused (status 1), and no archive is written.
TEST(Stuffpack, CreateAnswersTheUsualMistakes) {
  struct Case {
    // Status 2 means that the command line itself is wrong and the usage line shows the one that
    // was meant; status 1 means that the command was understood but the files were refused.
    const char* args;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"create --from data", 2, "usage: stuffpack create stuff.dat --from data\n"},
      {"create stuff.dat data", 2, "usage: stuffpack create stuff.dat --from data\n"},
      {"create stuff.dat data/a.txt data", 2, "usage: stuffpack create stuff.dat --from data\n"},
      {"create stuff.dat data/a.txt data/stuff.dat", 1,
       "data/stuff.dat is an asset archive itself (an old stuff.dat?), not an asset; leave it out"},
      {"create stuff.dat data/a.txt old=data/old.bin", 1, "data/old.bin is an asset archive itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    write_file("data/a.txt", std::string("a"));
    // This archive carries the usual name, while old.bin below does not and is packed as "old": it
    // has to be recognised by its content, whatever it is called.
    write_file("data/stuff.dat", make_archive({{"a.txt", Bytes{'a'}}}));
    write_file("data/old.bin", make_archive({{"a.txt", Bytes{'a'}}}));
    ToolRun run = run_tool(c.args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    // The folder starts without a stuff.dat, so finding one here would mean that the refused
    // create had written it.
    EXPECT_FALSE(file_exists("stuff.dat"));
  }
}

// An archive with a hidden duplicate comes out whole with --all (the hidden entry under
// a name that says so) and goes back in, in the same order, byte for byte.
TEST(Stuffpack, HiddenEntriesSurviveExtractAllAndCreate) {
  TempDir dir;
  // Entries 0, 2 and 3 have one name for the show, which finds the first only. "other" stands
  // between them so that a lost order would show, and the data has a different length or content
  // for each entry.
  const Bytes original = make_archive({{"nax.jpg", Bytes{'1'}}, {"other", Bytes{'2', '2'}},
                                       {"NAX.JPG", Bytes{'3', '3', '3'}}, {"Nax.Jpg", Bytes{'4'}}});
  write_file("stuff.dat", original);

  // Without --all the hidden entries are damage: status 1 and a hint, not a silent loss.
  ToolRun plain = run_tool("extract stuff.dat -C plain");
  EXPECT_EQ(plain.status, 1) << plain.output;
  EXPECT_NE(plain.output.find("--all writes them too"), std::string::npos) << plain.output;

  ToolRun all = run_tool("extract stuff.dat --all -C out");
  ASSERT_EQ(all.status, 0) << all.output;
  EXPECT_EQ(read_file("out/nax.jpg"), Bytes{'1'});
  // The first hidden entry gets ".shadowed" and the next of the same name ".shadowed-2". The
  // number keeps the two apart also where their letter case is the same.
  EXPECT_EQ(read_file("out/NAX.JPG.shadowed"), Bytes({'3', '3', '3'}));
  EXPECT_EQ(read_file("out/Nax.Jpg.shadowed-2"), Bytes{'4'});
  // The files in the order of their entries. The hidden ones need NAME=FILE to get their old names
  // back without the suffix. The same string is looked for in the printed advice and then run, so
  // the advice is shown to work.
  const std::string files = " out/nax.jpg out/other NAX.JPG=out/NAX.JPG.shadowed Nax.Jpg=out/Nax.Jpg.shadowed-2";
  ASSERT_NE(all.output.find("to pack them again as they were: stuffpack create stuff.dat --keep-duplicates" +
                            files + "\n"),
            std::string::npos)
      << all.output;

  // Takes the original away so that the file_exists check below tells about the refused create and
  // not about this archive.
  std::filesystem::remove("stuff.dat");
  ToolRun refused = run_tool("create stuff.dat" + files);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("--keep-duplicates packs both"), std::string::npos) << refused.output;
  EXPECT_FALSE(file_exists("stuff.dat"));

  // --keep-duplicates allows what is refused above, but still says which entry the show will find.
  ToolRun packed = run_tool("create stuff.dat --keep-duplicates" + files);
  ASSERT_EQ(packed.status, 0) << packed.output;
  EXPECT_NE(packed.output.find("entry 2 \"NAX.JPG\" has the name of entry 0 \"nax.jpg\" to the show: the first "
                               "wins"),
            std::string::npos)
      << packed.output;
  // Equal to the original byte for byte, so order, letter case, offsets and data all survived the
  // round trip.
  EXPECT_EQ(read_file("stuff.dat"), original);
}

// check's advice to pack data/ again is given only where data/ makes a whole archive.
TEST(Stuffpack, CheckAdvisesPackingAgainOnlyAWholeDataFolder) {
  const char* const names[] = {"lmvend.jpg", "kobu.jpg",  "nax.jpg",    "font.bmp",
                               "font.bmp.fan", "lmv26.txt", "lmvend.mp3", "bass.dll"};
  TempDir dir;
  // The archive holds an older text than data/, which is what makes check compare the two and
  // think of packing again.
  write_file("stuff.dat", make_archive({{"lmv26.txt", Bytes{'o', 'l', 'd', '\n'}}}));
  write_file("data/lmv26.txt", std::string("new\n"));
  ToolRun partial = run_tool("check .");
  EXPECT_NE(partial.output.find("data/lmv26.txt differs from the lmv26.txt in stuff.dat"), std::string::npos)
      << partial.output;
  // create --from refuses a folder that lacks an asset, so this advice would only lead to an
  // error. The line expected below names the seven that are missing instead.
  EXPECT_EQ(partial.output.find("--from data"), std::string::npos) << partial.output;
  EXPECT_NE(partial.output.find("data/ lacks lmvend.jpg, kobu.jpg, nax.jpg, font.bmp, font.bmp.fan, lmvend.mp3, "
                                "bass.dll, so it cannot be packed again as it is"),
            std::string::npos)
      << partial.output;

  for (const char* name : names) {
    // Fills in the missing seven and leaves lmv26.txt alone, so it still differs from the archive
    // and the advice is still called for.
    if (!file_exists(std::string("data/") + name)) write_file(std::string("data/") + name, std::string("x"));
  }
  ToolRun whole = run_tool("check .");
  EXPECT_NE(whole.output.find("(pack again: stuffpack create stuff.dat --from data)"), std::string::npos)
      << whole.output;
}

namespace {

// A signal handler gets no argument of ours, so the pipe ends reach it through these two
// variables. The child sets them after the fork and before it installs the handler.
int writer_stopped = -1;  // the held writer says it is in the middle of its write
int writer_go_on = -1;    // and waits for a byte here

// Runs in the child when its write passes the size limit. It calls only write, read and _exit,
// which are allowed in a signal handler, and it never returns, so the interrupted write is never
// finished.
void hold_the_writer(int) {
  const char stopped = 's';
  ssize_t ignored = write(writer_stopped, &stopped, 1);
  char go = 0;
  ignored = read(writer_go_on, &go, 1);
  (void)ignored;
  // The 9 differs from the 0 of a writer that got to its end, and the test checks it. _exit skips
  // the clean-up that a normal exit would run.
  _exit(9);  // ends there, as a kill would: the temporary file stays
}

// A byte from fd within ten seconds.
bool byte_within_10s(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  // False on a timeout and also at the end of the pipe, where poll returns 1 but read gives 0
  // bytes. A writer that dies early is therefore noticed at once, without the ten seconds.
  return poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1;
}

}  // namespace

// A real write caught in the middle (its file-size limit reached, held in the signal
// handler there): a create and a check meanwhile leave its temporary file alone; once
// the writer has died there, check calls the file a leftover and create removes it.
TEST(Stuffpack, AWriteUnderWayIsLeftAloneAndItsLeftoverGoesOnceItDied) {
  TempDir dir;
  write_file("in/a.txt", std::string("a"));
  int stopped[2], go_on[2];
  ASSERT_EQ(pipe(stopped), 0);
  ASSERT_EQ(pipe(go_on), 0);
  // Empties the output buffers before the fork, so that the child does not start with a copy of
  // text that is still to be written.
  std::fflush(nullptr);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    writer_stopped = stopped[1];
    writer_go_on = go_on[0];
    struct sigaction action {};
    action.sa_handler = hold_the_writer;
    // The handler has to be there before the limit: by default SIGXFSZ ends the process, and the
    // test would have no writer to hold.
    sigaction(SIGXFSZ, &action, nullptr);
    // Set in the child, so the test and the tools it starts keep their own limit. It applies to
    // files and not to pipes, so the handler can still send its byte.
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    // 1 MiB against a limit of 4096 bytes: the file stops growing at 4096, the size that the
    // messages below give, and the next write raises the signal.
    stuffpack_write_file("stuff.dat", StuffBytes(1 << 20, 'x'), error);
    // Reached only if the signal never came; the status 0 then fails the check for 9.
    _exit(0);
  }
  // The parent gives up its copy of the writing end; otherwise a dead child would not end the pipe
  // and byte_within_10s would wait its full time.
  close(stopped[1]);
  close(go_on[0]);
  // Kept for later instead of asserted here: a failed ASSERT leaves the test at once, and the
  // child would stay behind, stopped in its handler. The checks come after waitpid.
  const bool held = byte_within_10s(stopped[0]);
  std::string leftover;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    // The six last characters are chosen when the file is made, so the name has to be looked up by
    // its beginning. rfind with position 0 tests just that.
    if (e.path().filename().string().rfind(".stuff.dat.", 0) == 0) leftover = e.path().filename().string();
  }

  ToolRun during_check = run_tool("check .");
  ToolRun during_create = run_tool("create stuff.dat in/a.txt");
  // Looked up while the writer is still held, so it tells whether the create above spared the
  // file.
  const bool kept = file_exists(leftover);
  const char go = 'g';
  EXPECT_EQ(write(go_on[1], &go, 1), 1);
  int status = 0;
  // Waits until the writer is gone: its lock goes with it, and only then can the second check call
  // the file a leftover.
  waitpid(writer, &status, 0);
  close(stopped[0]);
  close(go_on[1]);
  ASSERT_TRUE(held) << "the writer never reached its limit";
  ASSERT_FALSE(leftover.empty());
  EXPECT_NE(during_check.output.find(leftover + " (4096 bytes): stuff.dat is being written right now"),
            std::string::npos)
      << during_check.output;
  EXPECT_EQ(during_create.status, 0) << during_create.output;
  // The create succeeds beside the held one, since each write has a temporary file of its own, and
  // it claims no removal.
  EXPECT_EQ(during_create.output.find("removed"), std::string::npos) << during_create.output;
  EXPECT_TRUE(kept) << "a create removed the file of a write under way";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;

  ToolRun after_check = run_tool("check .");
  EXPECT_NE(after_check.output.find("warning: " + leftover + " (4096 bytes) is left over"), std::string::npos)
      << after_check.output;
  ToolRun after_create = run_tool("create stuff.dat in/a.txt");
  EXPECT_NE(after_create.output.find("removed " + leftover + " (4096 bytes)"), std::string::npos)
      << after_create.output;
  EXPECT_FALSE(file_exists(leftover));
}

TEST(Stuffpack, ExtractNeverWritesOutsideItsFolder) {
  TempDir dir;
  // Names that would leave the folder (../x, /abs-stuffpack), make a folder in it (a/b) or name no
  // file at all (.., . and the empty one). ok.txt comes last, so it is written only if the
  // refusals before it do not end the run.
  const char* names[] = {"../x", "/abs-stuffpack", "a/b", "..", ".", "", "ok.txt"};
  Bytes b;
  const std::uint32_t count = sizeof names / sizeof names[0];
  put_archive_header(b, count);
  // The data begins at 8 + 32 * 7 = 232 and each entry has one byte of it, entry i the letter 'A'
  // + i.
  for (std::uint32_t i = 0; i < count; ++i) put_archive_entry(b, names[i], 8 + 32 * count + i, 1);
  for (std::uint32_t i = 0; i < count; ++i) b.push_back(static_cast<std::uint8_t>('A' + i));
  write_file("hostile.dat", b);
  // Two levels deep, so that "../x" would land at deep/x, still inside the test's folder, where
  // the check below can find it.
  std::filesystem::create_directories("deep/out");

  ToolRun run = run_tool("extract hostile.dat -C deep/out");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("folder part"), std::string::npos) << run.output;
  // ok.txt is entry 6, and 'A' + 6 is 'G': the right byte, not that of a refused neighbour.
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
  // Two directory entries end at 72, where "first" begins; its 5 bytes put "second" at 77.
  put_archive_entry(b, "Tune.mp3", 72, 5);
  put_archive_entry(b, "tune.MP3", 77, 6);
  for (char c : std::string("firstsecond")) b.push_back(static_cast<std::uint8_t>(c));
  write_file("two.dat", b);

  ToolRun run = run_tool("extract two.dat TUNE.MP3 -C out");
  EXPECT_EQ(run.status, 1) << run.output;  // the hidden duplicate is damage all the same
  // The name asked for picks the first match, and the file is named as that entry spells it, not
  // as the command line did.
  EXPECT_EQ(read_file("out/Tune.mp3"), Bytes({'f', 'i', 'r', 's', 't'}));
  EXPECT_FALSE(file_exists("out/tune.MP3"));

  // An undamaged archive, so the status 1 below can come only from the name that is not in it.
  write_file("one.dat", make_archive({{"a.txt", Bytes{'a'}}}));
  ToolRun missing = run_tool("extract one.dat b.txt -C out2");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("no entry \"b.txt\""), std::string::npos) << missing.output;
  EXPECT_FALSE(file_exists("out2/b.txt"));
}

// --from packs a folder's eight assets in the show's order, or refuses and writes nothing.
TEST(Stuffpack, CreateFromAFolderPacksItsEightAssets) {
  TempDir dir;
  const char* const names[] = {"lmvend.jpg", "kobu.jpg",  "nax.jpg",    "font.bmp",
                               "font.bmp.fan", "lmv26.txt", "lmvend.mp3", "bass.dll"};
  std::filesystem::create_directories("data");
  // Each file's content has its own name in it, so two assets swapped in the archive would be
  // noticed.
  for (const char* name : names) write_file(std::string("data/") + name, std::string("bytes of ") + name);
  // Has to stay out: the count below is 8, although the folder holds nine files.
  write_file("data/notes.txt", std::string("not an asset"));
  // With a slash at the end here and without one further down: both forms of the folder's name
  // have to work.
  ToolRun run = run_tool("create stuff.dat --from data/");
  ASSERT_EQ(run.status, 0) << run.output;
  Bytes archive = read_file("stuff.dat");
  ASSERT_GE(archive.size(), 8u + 8 * 32);
  EXPECT_EQ(get_u32(archive, 4), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    // names is in the show's order, so this checks the order of the entries and not just that they
    // are there.
    EXPECT_STREQ(reinterpret_cast<const char*>(archive.data() + 8 + 32 * i), names[i]);
    std::uint32_t size = 0;
    void* packed = load_asset(names[i], &size);
    ASSERT_NE(packed, nullptr) << names[i];
    EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(packed), static_cast<std::uint8_t*>(packed) + size),
              read_file(std::string("data/") + names[i]));
    std::free(packed);
  }
  // With the first archive gone, the check below shows that the refused create wrote none, not
  // even one of the seven files that are left.
  std::filesystem::remove("stuff.dat");
  std::filesystem::remove("data/lmvend.mp3");
  ToolRun missing = run_tool("create stuff.dat --from data");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("lacks lmvend.mp3"), std::string::npos) << missing.output;
  EXPECT_FALSE(file_exists("stuff.dat"));
  // No folder after --from, or a file besides it, is a wrong command line and gives 2; a folder
  // that lacks an asset gave 1.
  EXPECT_EQ(run_tool("create stuff.dat --from").status, 2);
  EXPECT_EQ(run_tool("create stuff.dat --from data extra").status, 2);
}

// `text` turns UTF-8 into the show's characters through iconv's tables, and writes
// nothing when a line would not reach the show as written.
TEST(Stuffpack, TextFromUtf8) {
  TempDir dir;
  std::filesystem::create_directories("data");
  // Glyphs 8 pixels wide and 12 high, so the widths and line counts in the cases can be worked out
  // by hand.
  write_file("glyphs.fan", make_glyph_file(grid_glyph_rects(8, 12)));
  struct Case {
    const char* what;
    // A std::string, because some inputs hold zero bytes, where a C string would end.
    std::string input;
    int status;
    std::string written;  // when status is 0
    std::string said;
    // Unless a case says otherwise, no empty lines are added in front, so the expected text is
    // just what was converted. The cases about the added lines set this to "".
    const char* options = "--lead 0";
  };
  // 52 glyphs make exactly the 416 pixels of the strip, so 53 is the shortest line that is too
  // wide.
  const std::string wide(53, 'W');  // 53 * 8 = 424 pixels, wider than the strip
  // 344 / 12 is 28.67, so 28 lines leave part of the band open and 29 are needed.
  const std::string lead(29, '\n');  // 344 rows of 12-row lines
  std::string thousand, thousand_and_one;
  for (int i = 1; i <= 1000; ++i) thousand += "line " + std::to_string(i) + "\n";
  thousand_and_one = thousand + "line 1001\n";
  // With "last" the text has 981 lines, and with 29 in front 1010. The show reads 1000, so 1000 -
  // 29 = 971 of the text's own lines fit, and 972 to 981 are the ones the message gives as lost.
  std::string some_lines;
  for (int i = 1; i <= 980; ++i) some_lines += "x\n";
  const Case cases[] = {
      {"accents and typography", "Caf\u00e9 \u00dcberdrive\nby S\u00f8ren \u2013 \u201cStra\u00dfe\u201d\u2026\n[EOF]\n", 0,
       "Cafe Uberdrive\nby Soren - \"Strasse\"...\n[EOF]\n", "line 2: \"by S\u00f8ren"},
      {"CR LF, byte-order mark, no marker", "\xEF\xBB\xBFone\r\ntwo\r\n", 0, "one\ntwo\n[EOF]\n",
       "added the [EOF] line"},
      {"a decomposed accent goes with its letter", "e\u0301t\u00e9\n[EOF]\n", 0, "ete\n[EOF]\n", "-> \"ete\""},
      {"lines after the marker are not taken", "a\n[EOF]\nb\u00e9\n", 0, "a\n[EOF]\n", "wrote"},
      {"a wide line is refused", wide + "\n[EOF]\n", 1, "",
       "line 1 is 424 pixels wide in glyphs.fan, wider than the 416-pixel strip: it leaves traces beside the strip "
       "that stay on the screen to the end of the show"},
      {"--allow-wide takes it with a warning", wide + "\n[EOF]\n", 0, wide + "\n[EOF]\n",
       "warning: line 1 is 424 pixels wide", "--lead 0 --allow-wide"},
      {"too few empty lines in front, none asked", "\n  \nTitle\n", 0, "\n  \nTitle\n[EOF]\n",
       "the text starts with 2 empty lines; with this font's 12-row lines, 29 empty lines fill the 344-row band"},
      {"too few empty lines in front get the missing ones", "\n  \nTitle\n[EOF]\n", 0,
       std::string(27, '\n') + "\n  \nTitle\n[EOF]\n",
       "added 27 empty lines in front: the text started with 2, and with this font's 12-row lines 29 fill the "
       "344-row band",
       ""},
      {"enough in front: none added", lead + "Title\n[EOF]\n", 0, lead + "Title\n[EOF]\n", "wrote out.txt: 30 lines",
       ""},
      {"--lead asks for a number", "\nTitle\n[EOF]\n", 0, "\n\n\nTitle\n[EOF]\n", "added 2 empty lines in front",
       "--lead 3"},
      {"1000 lines are what the show reads", thousand, 0, thousand + "[EOF]\n", "wrote out.txt: 1000 lines"},
      {"a line past 1000 would be lost", thousand_and_one + "[EOF]\n", 1, "",
       "the text has 1001 lines; the show reads the first 1000 and would never show lines 1001 to 1001 (the "
       "first: \"line 1001\")"},
      {"the lines added in front count too", some_lines + "last\n[EOF]\n", 1, "",
       "the text has 1010 lines with the 29 empty lines added in front; the show reads the first 1000 and would "
       "never show lines 972 to 981",
       ""},
      {"no transliteration", "\u65e5\u672c\n[EOF]\n", 1, "", "has no transliteration"},
      {"Latin-1, not UTF-8", "caf\xE9\n[EOF]\n", 1, "", "not UTF-8 at character 4 (byte 0xE9)"},
      {"a tab is named, with the fix", "a\tb\tc\n[EOF]\n", 1, "",
       "line 1: a tab (character 2 and 1 more), which the font has no glyph for; expand tabs into spaces with "
       "`stuffpack text --tabs 8 FILE` (or `expand -t 8 FILE`)"},
      {"--tabs expands them", "a\tb\n\u00e9\tc\n[EOF]\n", 0, "a   b\ne   c\n[EOF]\n", "wrote", "--lead 0 --tabs 4"},
      {"a control character", "a\x01" "b\n[EOF]\n", 1, "", "character 2 is the control code 1"},
      {"UTF-16 with its mark is one error", std::string("\xFF\xFE" "A\0b\0\n\0", 8), 1, "",
       "is UTF-16 (little-endian, with a byte-order mark): this text is UTF-16; save it as UTF-8"},
      {"UTF-16 without a mark", std::string("\0T\0i\0t\0l\0e\0\n", 12), 1, "",
       "is UTF-16 (big-endian): this text is UTF-16; save it as UTF-8"},
      {"too long after transliteration", std::string(56, 'x') + "\u00e6\u00e6\n[EOF]\n", 1, "",
       "it has 60 characters; the show keeps 58"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one folder, so an out.txt from the case before would hide that a refused run
    // wrote nothing. Removing a file that is not there is no error.
    std::filesystem::remove("out.txt");
    write_file("in.txt", c.input);
    ToolRun run = run_tool(std::string("text in.txt -o out.txt --glyphs glyphs.fan ") + c.options);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    if (c.status == 0) {
      EXPECT_EQ(read_file("out.txt"), Bytes(c.written.begin(), c.written.end()));
    } else {
      EXPECT_FALSE(file_exists("out.txt"));
    }
  }
  // By default: data/lmv26.txt, with data/font.bmp.fan for the widths.
  write_file("data/font.bmp.fan", make_glyph_file(grid_glyph_rects(8, 12)));
  write_file("in.txt", wide + "\n");
  ToolRun run = run_tool("text in.txt");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("424 pixels wide in data/font.bmp.fan"), std::string::npos) << run.output;
  EXPECT_FALSE(file_exists("data/lmv26.txt"));
  write_file("in.txt", std::string("Title\n"));
  run = run_tool("text in.txt");
  EXPECT_EQ(run.status, 0) << run.output;
  // 29 empty lines, then "Title" and "[EOF]" with their line ends, 6 bytes each: 29 + 12 = 41. The
  // default run adds the lines in front by itself.
  EXPECT_EQ(read_file("data/lmv26.txt").size(), lead.size() + 12);
  EXPECT_EQ(run_tool("text").status, 2);
  EXPECT_EQ(run_tool("text a b").status, 2);
  EXPECT_EQ(run_tool("text in.txt -o").status, 2);
  // Tab stops 0 apart cannot be expanded to, so 0 counts as a wrong command line, like the missing
  // and non-numeric values around it.
  EXPECT_EQ(run_tool("text in.txt --tabs 0").status, 2);
  EXPECT_EQ(run_tool("text in.txt --lead x").status, 2);
  // The command line is right and only the file is missing, so the status is 1 and not 2.
  EXPECT_EQ(run_tool("text no-such.txt").status, 1);
}

// Text that is wrong throughout (zero bytes, control codes on every line) gives a
// few lines per kind and a count, not a line per character.
TEST(Stuffpack, TextReportsStayShortOnTextWrongThroughout) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string input;
    const char* said;
  };
  std::string controls;
  // Three control codes on each of 2000 lines. The report has one entry a line, not one a code: 3
  // are shown and 1997 counted, as the case below expects. The space after \x03 keeps the b from
  // being read as a part of the hex number.
  for (int i = 0; i < 2000; ++i) controls += "a\x01\x02\x03 b\n";
  const Case cases[] = {
      {"zero bytes", std::string(200000, '\0'), "control code 0"},
      {"control codes on every line", controls, "... and 1997 more like the above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("in.txt", c.input);
    ToolRun run = run_tool("text in.txt -o out.txt");
    EXPECT_EQ(run.status, 1);
    // A limit on the whole report, however long the input. The messages print only its first 2000
    // bytes, so a failure here does not flood the test's own output.
    EXPECT_LT(run.output.size(), 2000u) << run.output.substr(0, 2000);
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output.substr(0, 2000);
    EXPECT_FALSE(file_exists("out.txt"));
  }
}

TEST(Stuffpack, HelpAndUsageErrors) {
  // Asking for help is no mistake: status 0, while the wrong command lines below get 2 with the
  // same kind of usage text.
  for (const char* args : {"--help", "create --help", "list --help", "extract --help", "check --help", "text --help"}) {
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 0) << args;
    EXPECT_NE(run.output.find("usage: stuffpack"), std::string::npos) << args;
  }
  TempDir dir;
  // Covers no command at all, an unknown one, missing and surplus arguments, an unknown option and
  // an option without its value.
  for (const char* args : {"", "frobnicate", "create", "list", "list a b", "list --bogus a", "extract",
                           "extract a.dat -C", "check", "check a b"}) {
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2) << "'" << args << "': " << run.output;
    EXPECT_NE(run.output.find("usage:"), std::string::npos) << args;
  }
  // A file that cannot be opened gives 1: status 2 is kept for the command line, so a script can
  // tell the two apart.
  ToolRun missing = run_tool("check no-such.dat");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("cannot open"), std::string::npos) << missing.output;
}
