// Finding assets: the archive "stuff.dat" first, the folder "data/" as the fallback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "assets/archive.h"
#include "base/reason.h"
#include "base/rules.h"
#include "support/asset_fixtures.h"
#include "support/fixtures.h"

namespace {

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What open_asset gives for a name: the bytes of the stream up to `count` of
// them, or nullopt for no stream. The stream is closed again.
std::optional<Bytes> open_and_read(const char* name, std::size_t count) {
  std::FILE* stream = open_asset(name);
  if (!stream) return std::nullopt;
  Bytes out(count);
  out.resize(std::fread(out.data(), 1, count, stream));
  std::fclose(stream);
  return out;
}

std::optional<Bytes> load(const char* name) {
  std::uint32_t size = 0xDEADBEEF;
  void* block = load_asset(name, &size);
  if (!block) {
    EXPECT_EQ(size, 0xDEADBEEFu) << "size stored on failure";
    return std::nullopt;
  }
  const auto* p = static_cast<const std::uint8_t*>(block);
  Bytes out(p, p + size);
  std::free(block);
  return out;
}

const Bytes kArchived = bytes_of("bytes from the archive");
const Bytes kLoose = bytes_of("loose bytes in data/");

enum class From { kNone, kArchive, kLoose };

struct FallbackCase {
  const char* situation;
  std::optional<Bytes> archive;  // nullopt: no stuff.dat
  From open_gives;
  From load_gives;
  const char* load_reason;  // part of the reason when load_asset fails
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.situation; }

Bytes from_bytes(From from) { return from == From::kArchive ? kArchived : kLoose; }

class Fallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(Fallback, EachRoutineFindsWhatItsRulesSay) {
  const FallbackCase& c = GetParam();
  TempDir dir;
  if (c.archive) write_file("stuff.dat", *c.archive);
  write_file("data/kobu.jpg", kLoose);
  const int descriptors = open_descriptor_count();

  const std::optional<Bytes> opened = open_and_read("kobu.jpg", 100);
  if (c.open_gives == From::kNone) {
    EXPECT_FALSE(opened);
  } else {
    ASSERT_TRUE(opened);
    // The archive stream runs on past the entry; only its first bytes are the asset.
    const Bytes want = from_bytes(c.open_gives);
    ASSERT_GE(opened->size(), want.size());
    EXPECT_EQ(Bytes(opened->begin(), opened->begin() + static_cast<long>(want.size())), want);
  }

  reason_clear();
  const std::optional<Bytes> loaded = load("kobu.jpg");
  if (c.load_gives == From::kNone) {
    EXPECT_FALSE(loaded);
    EXPECT_NE(std::string(reason_get()).find(c.load_reason), std::string::npos) << reason_get();
  } else {
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, from_bytes(c.load_gives));
  }
  EXPECT_EQ(open_descriptor_count(), descriptors) << "a file was left open";
}

Bytes with_magic(const std::string& magic) {
  Bytes archive = make_archive({{"kobu.jpg", kArchived}});
  std::memcpy(archive.data(), magic.data(), 4);
  return archive;
}

INSTANTIATE_TEST_SUITE_P(
    Archive, Fallback,
    ::testing::Values(
        FallbackCase{"no archive", std::nullopt, From::kLoose, From::kLoose, ""},
        FallbackCase{"bad magic", with_magic("DATB"), From::kNone, From::kNone,
                     "stuff.dat does not begin with DATA"},
        FallbackCase{"magic in the wrong case", with_magic("data"), From::kNone, From::kNone,
                     "does not begin with DATA"},
        FallbackCase{"empty file", Bytes{}, From::kNone, From::kNone, "does not begin with DATA"},
        FallbackCase{"entry missing", make_archive({{"nax.jpg", kArchived}}), From::kLoose,
                     From::kNone, "not in stuff.dat"},
        FallbackCase{"empty directory", make_archive({}), From::kLoose, From::kNone,
                     "not in stuff.dat"},
        FallbackCase{"entry present", make_archive({{"nax.jpg", kLoose}, {"kobu.jpg", kArchived}}),
                     From::kArchive, From::kArchive, ""}),
    [](const auto& info) {
      std::string name = info.param.situation;
      for (char& ch : name) if (ch == ' ') ch = '_';
      return name;
    });

// A missed asset's reason names the folder looked in (the show may have been started
// from another one) and what lies near the name: another letter case, the archive
// inside data/, a working folder that is itself a data/ folder.
TEST(Archive, MissingEverywhereSaysWhereItLooked) {
  struct Case {
    const char* what;
    void (*setup)();
    bool whole;  // load_asset, else open_asset
    const char* name;
    const char* reason;  // after the folder
  };
  const Bytes empty_archive = make_archive({});
  static Bytes archive;
  archive = empty_archive;
  const Case cases[] = {
      {"nothing", [] {}, false, "kobu.jpg", "no stuff.dat and no data/kobu.jpg in {}"},
      {"an archive without it", [] { write_file("stuff.dat", archive); }, false, "kobu.jpg",
       "not in stuff.dat and no data/kobu.jpg in {}"},
      {"read whole, an archive without it", [] { write_file("stuff.dat", archive); }, true, "bass.dll",
       "not in stuff.dat in {}"},
      {"read whole, an archive without it and a loose copy",
       [] {
         write_file("stuff.dat", archive);
         write_file("data/bass.dll", std::string("lib"));
       },
       true, "bass.dll", "not in stuff.dat in {}, and data/ is read for it only when there is no stuff.dat (pack it in)"},
#ifndef _WIN32
      // Windows opens a file by a name in any case, so these never miss there.
      {"the asset in another case", [] { write_file("data/Kobu.JPG", std::string("x")); }, false, "kobu.jpg",
       "no stuff.dat and no data/kobu.jpg in {}; data/Kobu.JPG differs only in case: rename it kobu.jpg"},
      {"the archive in another case", [] { write_file("Stuff.DAT", archive); }, false, "kobu.jpg",
       "no stuff.dat and no data/kobu.jpg in {}; Stuff.DAT differs only in case: rename it stuff.dat"},
#endif
      {"the archive inside data/", [] { write_file("data/stuff.dat", archive); }, false, "kobu.jpg",
       "no stuff.dat and no data/kobu.jpg in {}; data/stuff.dat belongs beside data/, not in it"},
      {"the asset beside the show", [] { write_file("kobu.jpg", std::string("x")); }, true, "kobu.jpg",
       "no stuff.dat and no data/kobu.jpg in {}; kobu.jpg lies here, not in data/: the show reads data/kobu.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.setup();
    reason_clear();
    if (c.whole) {
      EXPECT_EQ(load_asset(c.name, nullptr), nullptr);
    } else {
      EXPECT_EQ(open_asset(c.name), nullptr);
    }
    std::string want = c.reason;
    want.replace(want.find("{}"), 2, std::filesystem::current_path().string());
    EXPECT_EQ(reason_get(), want);
  }

  // Started in a show's data/ folder.
  TempDir dir;
  write_file("show/data/nax.jpg", std::string("x"));
  std::filesystem::current_path("show/data");
  EXPECT_EQ(open_asset("nax.jpg"), nullptr);
  const std::string folder = std::filesystem::current_path().string();
  EXPECT_EQ(reason_get(), "no stuff.dat and no data/nax.jpg in " + folder +
                              "; this looks like a data/ folder; start in the folder above");
  std::filesystem::current_path(dir.path());
}

// Where the show finds each of its assets, told without reading it: the archive's
// entry, else data/ for the assets read as streams only, as open_asset and load_asset
// find them.
TEST(Archive, FindTellsWhereEachAssetComesFrom) {
  for (const char* name : kAssetNames) {
    SCOPED_TRACE(name);
    const bool streamed = rules_asset_falls_back(name);
    EXPECT_EQ(streamed, std::strcmp(name, kTuneAsset) != 0 && std::strcmp(name, kLibraryAsset) != 0);
    TempDir dir;
    write_file(std::string("data/") + name, kLoose);

    AssetPlace place = asset_find(name);
    EXPECT_EQ(place.from, AssetFrom::kFolder);
    EXPECT_EQ(place.size, kLoose.size());

    write_file("stuff.dat", make_archive({{"other", kArchived}}));
    place = asset_find(name);
    EXPECT_EQ(place.from, streamed ? AssetFrom::kFolder : AssetFrom::kNowhere);
    EXPECT_EQ(place.missing, !streamed);
    // The routine the show reads it with agrees.
    if (streamed) {
      std::FILE* stream = open_asset(name);
      EXPECT_NE(stream, nullptr);
      if (stream) std::fclose(stream);
    } else {
      EXPECT_EQ(load_asset(name, nullptr), nullptr);
      EXPECT_STREQ(reason_get(), ("not in stuff.dat in " + std::filesystem::current_path().string() +
                                  ", and data/ is read for it only when there is no stuff.dat (pack it in)")
                                     .c_str());
    }

    const Bytes archive = make_archive({{"other", kLoose}, {name, kArchived}});
    write_file("stuff.dat", archive);
    place = asset_find(name);
    EXPECT_EQ(place.from, AssetFrom::kArchive);
    EXPECT_EQ(place.offset, 8u + 2 * 32 + kLoose.size());
    EXPECT_EQ(place.size, kArchived.size());
    std::filesystem::remove(std::string("data/") + name);

    write_file("stuff.dat", with_magic("DATB"));
    place = asset_find(name);
    EXPECT_EQ(place.from, AssetFrom::kNowhere);
    EXPECT_FALSE(place.missing);
    EXPECT_STREQ(reason_get(), "stuff.dat does not begin with DATA");
  }
}

// Only 'a'..'z' fold onto 'A'..'Z'; every other byte, those from 128 up included,
// must be equal. No loose files exist, so a miss is a null stream.
TEST(Archive, NamesFoldOnlyAsciiLetters) {
  struct Case {
    const char* stored;
    const char* asked;
    bool match;
  };
  const Case cases[] = {
      {"font.bmp", "FONT.BMP", true},
      {"Font.Bmp", "fONT.bMP", true},
      {"font.bmp", "font.bmp", true},
      {"caf\xe9.txt", "caf\xe9.txt", true},
      {"caf\xe9.txt", "CAF\xe9.TXT", true},
      {"caf\xe9.txt", "caf\xc9.txt", false},  // e-acute and E-acute in Latin-1
      {"\xe4.txt", "\xc4.txt", false},        // a-umlaut and A-umlaut
      {"\xff.txt", "\xdf.txt", false},        // differ by 0x20 like ASCII case does
      {"a@b", "a`b", false},                  // '@' and '`' differ by 0x20 but are no letters
      {"x[y", "x{y", false},
      {"font.bmp", "font.bm", false},  // whole names, not prefixes
      {"font.bm", "font.bmp", false},
      {"font.bmp", "", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file("stuff.dat", make_archive({{c.stored, kArchived}}));
    SCOPED_TRACE(std::string(c.stored) + " asked as " + c.asked);
    const std::optional<Bytes> opened = open_and_read(c.asked, kArchived.size());
    const std::optional<Bytes> loaded = load(c.asked);
    if (c.match) {
      EXPECT_EQ(opened, kArchived);
      EXPECT_EQ(loaded, kArchived);
    } else {
      EXPECT_FALSE(opened);
      EXPECT_FALSE(loaded);
    }
  }
}

TEST(Archive, FirstOfSameNamedEntriesWins) {
  TempDir dir;
  const Bytes first = bytes_of("first"), second = bytes_of("second");
  write_file("stuff.dat", make_archive({{"other", bytes_of("x")}, {"dup.txt", first},
                                        {"DUP.TXT", second}, {"dup.txt", second}}));
  EXPECT_EQ(open_and_read("dup.txt", first.size()), first);
  EXPECT_EQ(open_and_read("Dup.Txt", first.size()), first);
  EXPECT_EQ(load("DUP.txt"), first);
}

TEST(Archive, StreamRunsPastItsEntryToTheArchiveEnd) {
  TempDir dir;
  const std::vector<ArchiveFile> files = {
      {"a.txt", bytes_of("AAAA")}, {"b.txt", bytes_of("BBBBBB")}, {"c.txt", bytes_of("CC")}};
  const Bytes trailer = bytes_of("-trailer-");
  const Bytes archive = make_archive(files, trailer);
  write_file("stuff.dat", archive);

  std::FILE* b = open_asset("b.txt");
  std::FILE* a = open_asset("a.txt");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const Bytes rest_of_b = read_rest(b);
  EXPECT_TRUE(std::feof(b));
  // Each stream is an open of its own: reading b to the end leaves a at its entry.
  const Bytes rest_of_a = read_rest(a);
  std::fclose(a);
  std::fclose(b);
  EXPECT_EQ(rest_of_a, Bytes(archive.begin() + archive_data_offset(files, 0), archive.end()));
  EXPECT_EQ(rest_of_b, Bytes(archive.begin() + archive_data_offset(files, 1), archive.end()));
}

TEST(Archive, LoadAssetSizesAndEmptyAssets) {
  TempDir dir;
  // Loose: the whole length, bytes as stored (CR LF and ^Z untouched).
  Bytes big(70001);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  big[10] = '\r';
  big[11] = '\n';
  big[12] = 0x1A;
  write_file("data/big.bin", big);
  write_file("data/empty.bin", Bytes{});
  EXPECT_EQ(load("big.bin"), big);
  EXPECT_EQ(load("empty.bin"), Bytes{});

  void* block = load_asset("big.bin", nullptr);  // no size wanted
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, big.data(), big.size()), 0);
  std::free(block);

  // In the archive, an empty entry both in the middle and at the very end.
  write_file("stuff.dat", make_archive({{"e1", {}}, {"big.bin", big}, {"e2", {}}}));
  EXPECT_EQ(load("big.bin"), big);
  EXPECT_EQ(load("e1"), Bytes{});
  EXPECT_EQ(load("e2"), Bytes{});
  EXPECT_EQ(open_and_read("e2", 10), Bytes{});
}

// Archives that say more than they hold: neither routine reads outside the file,
// and neither falls back to the loose file that exists.
TEST(Archive, DamagedArchivesFail) {
  struct Case {
    const char* what;
    Bytes archive;
  };
  const Bytes data = bytes_of("0123456789");
  auto one_entry = [&](const std::string& name, std::uint32_t offset, std::uint32_t size) {
    Bytes out;
    put_archive_header(out, 1);
    put_archive_entry(out, name, offset, size);
    out.insert(out.end(), data.begin(), data.end());
    return out;  // the data begins at 40
  };
  Bytes header_cut;
  put_archive_header(header_cut, 1);
  header_cut.resize(6);
  Bytes count_too_large = make_archive({{"kobu.jpg", data}});
  patch_u32(count_too_large, 4, 3);
  Bytes count_huge = make_archive({{"kobu.jpg", data}});
  patch_u32(count_huge, 4, 0xFFFFFFFF);
  Bytes directory_cut;
  put_archive_header(directory_cut, 2);
  put_archive_entry(directory_cut, "kobu.jpg", 0, 0);
  directory_cut.resize(directory_cut.size() - 5);
  Bytes no_nul;
  put_archive_header(no_nul, 2);
  put_archive_entry(no_nul, "a-name-that-fills-all-24-bytes", 72, 10);
  put_archive_entry(no_nul, "kobu.jpg", 72, 10);
  no_nul.insert(no_nul.end(), data.begin(), data.end());

  const Case cases[] = {
      {"header cut after the magic", header_cut},
      {"entry count larger than the directory", count_too_large},
      {"entry count 2^32 - 1", count_huge},
      {"directory cut inside an entry", directory_cut},
      {"offset past the end", one_entry("kobu.jpg", 51, 0)},
      {"size past the end", one_entry("kobu.jpg", 40, 11)},
      {"offset of 2^31", one_entry("kobu.jpg", 0x80000000u, 1)},
      {"offset and size wrapping 32 bits", one_entry("kobu.jpg", 0xFFFFFFF0u, 0x20)},
      {"size 2^32 - 1", one_entry("kobu.jpg", 40, 0xFFFFFFFFu)},
      {"a name field without NUL before the entry", no_nul},
  };
  TempDir dir;
  write_file("data/kobu.jpg", kLoose);
  const int descriptors = open_descriptor_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("stuff.dat", c.archive);
    reason_clear();
    EXPECT_EQ(open_asset("kobu.jpg"), nullptr);
    EXPECT_STRNE(reason_get(), "");
    EXPECT_FALSE(load("kobu.jpg"));
    EXPECT_EQ(open_descriptor_count(), descriptors);
  }
  // The limits themselves are fine: an entry that ends exactly at the file's end.
  write_file("stuff.dat", one_entry("kobu.jpg", 40, 10));
  EXPECT_EQ(load("kobu.jpg"), data);
  write_file("stuff.dat", one_entry("kobu.jpg", 50, 0));
  EXPECT_EQ(load("kobu.jpg"), Bytes{});
}

// An entry at 2^31 or beyond is outside the format even in an archive that big (a
// sparse file here): on a system whose seek takes a 32-bit long it could not be
// reached, so it is refused everywhere rather than read on some systems only.
TEST(Archive, AnEntryBeyond2GiBIsRefusedInAFileThatLarge) {
  TempDir dir;
  write_file("data/kobu.jpg", kLoose);
  Bytes archive;
  put_archive_header(archive, 2);
  put_archive_entry(archive, "nax.jpg", 72, 4);
  put_archive_entry(archive, "kobu.jpg", 0x80000000u, 4);
  const Bytes data = bytes_of("abcd");
  archive.insert(archive.end(), data.begin(), data.end());
  write_file("stuff.dat", archive);
  std::string error;
  if (!grow_file("stuff.dat", 0x80000000ull + 4, error))
    GTEST_SKIP() << "no room for a sparse 2 GiB file: " << error;

  reason_clear();
  EXPECT_EQ(open_asset("kobu.jpg"), nullptr);
  EXPECT_NE(std::string(reason_get()).find("beyond 2 GiB"), std::string::npos) << reason_get();
  EXPECT_FALSE(load("kobu.jpg"));
  // The entries before it are read as ever.
  EXPECT_EQ(load("nax.jpg"), data);
}

TEST(Archive, EachCallReadsTheArchiveAfresh) {
  TempDir dir;
  write_file("stuff.dat", make_archive({{"x", bytes_of("one")}}));
  EXPECT_EQ(load("x"), bytes_of("one"));
  write_file("stuff.dat", make_archive({{"x", bytes_of("two")}}));
  EXPECT_EQ(load("x"), bytes_of("two"));
  EXPECT_EQ(open_and_read("x", 3), bytes_of("two"));
}

}  // namespace
