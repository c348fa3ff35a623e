// Reading a Windows DLL's export table from its bytes (how stuffpack checks a
// Windows bass.dll): the names of a sound file, and every cut or pointer gone wrong
// refused without reading outside the bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pe_exports.h"
#include "support/fixtures.h"

namespace {

// Builds small PE files in memory and checks what the export reader makes of them. make_pe lays
// out the headers and one section holding an export directory, its name pointers and the names, at
// the offsets fixed by the constants below. The tests read that file whole, or cut it or patch
// fields with set_u16 and set_u32 and expect a refusal with a given reason. The patched offsets
// follow make_pe's layout, so the two must change together.
const std::vector<std::string> kEight = {
    "BASS_ChannelGetPosition", "BASS_ChannelIsActive", "BASS_Free",          "BASS_Init",
    "BASS_Start",              "BASS_StreamCreateFile", "BASS_StreamGetLength", "BASS_StreamPlay"};

// Stores the low 16 bits of v, low byte first: 0x8664 becomes 64 86. Nothing checks the range, so
// at + 1 must lie inside b.
void set_u16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::size_t kHeader = 0x40;
constexpr std::size_t kOptional = kHeader + 24;
// 240 is also the optional header size that make_pe stores at kHeader + 20. The table starts at 64
// + 24 + 240 = 328 and its single 40-byte entry ends at 368, short of kRaw.
constexpr std::size_t kSections = kOptional + 240;
constexpr std::size_t kRaw = 0x200;
// Addresses in the export table map to file offsets as address - kAddress + kRaw: 0x1028 is byte
// 0x228.
constexpr std::uint32_t kAddress = 0x1000;

// A PE32+ file with one section that holds an export table of these names.
Bytes make_pe(const std::vector<std::string>& names, std::uint16_t machine = 0x8664,
              bool dll = true) {
  Bytes section(40 + 4 * names.size(), 0);
  set_u32(section, 24, static_cast<std::uint32_t>(names.size()));
  set_u32(section, 32, kAddress + 40);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Must come before the name is appended, while the section's size is still the place where the
    // name will start. With eight names the first starts at 40 + 32 = 72, address 0x1048.
    set_u32(section, 40 + 4 * i, kAddress + static_cast<std::uint32_t>(section.size()));
    section.insert(section.end(), names[i].begin(), names[i].end());
    section.push_back(0);
  }
  Bytes pe(kRaw, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  set_u32(pe, 0x3C, kHeader);
  std::memcpy(pe.data() + kHeader, "PE\0\0", 4);
  set_u16(pe, kHeader + 4, machine);
  set_u16(pe, kHeader + 6, 1);
  set_u16(pe, kHeader + 20, 240);
  set_u16(pe, kHeader + 22, dll ? 0x2022 : 0x0022);
  set_u16(pe, kOptional, 0x20B);
  set_u32(pe, kOptional + 108, 16);
  set_u32(pe, kOptional + 112, kAddress);
  set_u32(pe, kOptional + 116, static_cast<std::uint32_t>(section.size()));
  std::memcpy(pe.data() + kSections, ".edata", 6);
  set_u32(pe, kSections + 8, static_cast<std::uint32_t>(section.size()));
  set_u32(pe, kSections + 12, kAddress);
  set_u32(pe, kSections + 16, static_cast<std::uint32_t>(section.size()));
  set_u32(pe, kSections + 20, kRaw);
  pe.resize(kRaw + section.size());
  std::memcpy(pe.data() + kRaw, section.data(), section.size());
  return pe;
}

TEST(PeExports, ReadsTheNamesMachineAndKind) {
  PeExports out;
  std::string problem;
  Bytes pe = make_pe(kEight);
  ASSERT_TRUE(pe_looks_like(pe.data(), pe.size()));
  ASSERT_TRUE(pe_read_exports(pe.data(), pe.size(), out, problem)) << problem;
  EXPECT_EQ(out.names, kEight);
  EXPECT_EQ(out.machine, 0x8664);
  EXPECT_TRUE(out.dll);

  // Reading into the same out shows that the earlier names are replaced, not added to.
  pe = make_pe({"BASS_Init"}, 0x14C, false);
  ASSERT_TRUE(pe_read_exports(pe.data(), pe.size(), out, problem)) << problem;
  EXPECT_EQ(out.names, std::vector<std::string>{"BASS_Init"});
  EXPECT_EQ(pe_machine_name(out.machine), "x86");
  EXPECT_FALSE(out.dll);
}

TEST(PeExports, OtherFilesAreNoPe) {
  const Bytes elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  // The header offset at 0x3C is zero here, so it leads back to "MZ" instead of a PE signature.
  Bytes dos_only(0x40, 0);
  dos_only[0] = 'M';
  dos_only[1] = 'Z';
  Bytes far_header = make_pe(kEight);
  // Adding the 24 bytes of headers to this offset in 32 bits would wrap round to 8, which looks in
  // range.
  set_u32(far_header, 0x3C, 0xFFFFFFF0u);
  for (const Bytes* b : std::vector<const Bytes*>{&elf, &dos_only, &far_header}) {
    EXPECT_FALSE(pe_looks_like(b->data(), b->size()));
    PeExports out;
    std::string problem;
    EXPECT_FALSE(pe_read_exports(b->data(), b->size(), out, problem));
    EXPECT_EQ(problem, "not a PE file");
  }
}

TEST(PeExports, DamageIsRefusedWithItsReason) {
  struct Case {
    const char* what;
    std::size_t cut;  // keep only this many bytes (0: all)
    std::size_t at;   // and put value there (0: nothing)
    std::uint32_t value;
    const char* problem;
  };
  const Bytes whole = make_pe(kEight);
  // The huge count is chosen for its product: 0x7FFFFFFF pointers of 4 bytes take 0x1FFFFFFFC
  // bytes, more than 32 bits hold.
  const Case cases[] = {
      {"cut inside the optional header", kOptional + 100, 0, 0, "cut short inside its headers"},
      {"cut inside the section table", kSections + 20, 0, 0, "cut short inside its section table"},
      {"cut inside the section", whole.size() - 1, 0, 0, "cut short: a section lies past the end"},
      {"cut right after the headers", kRaw, 0, 0, "cut short: a section lies past the end"},
      {"no export table", 0, kOptional + 112, 0, "no export table"},
      {"export table outside", 0, kOptional + 112, 0x9000, "its export table lies outside"},
      {"a huge name count", 0, kRaw + 24, 0x7FFFFFFF, "its export table claims"},
      {"name list outside", 0, kRaw + 32, 0x8000, "its export name list lies outside"},
      {"a name outside", 0, kRaw + 40, 0xFFFFFF00u, "an exported name lies outside"},
      {"an unknown optional header", 0, kOptional, 0x30B, "an optional header of no known kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes pe = whole;
    if (c.cut) pe.resize(c.cut);
    if (c.at) {
      if (c.at == kOptional) set_u16(pe, c.at, c.value);
      else set_u32(pe, c.at, c.value);
    }
    PeExports out;
    std::string problem;
    EXPECT_FALSE(pe_read_exports(pe.data(), pe.size(), out, problem));
    // Compares only the start of the message, so the reader may add details after it.
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
  }
}

TEST(PeExports, ANameWithoutItsEndIsRefused) {
  Bytes pe = make_pe({"BASS_Init"});
  pe.pop_back();  // the name's NUL; the section now claims one byte more than the file has
  std::size_t size_field = kSections + 16;
  // Lowers the section's raw size from 54 to 53 to match the shortened file. Otherwise the refusal
  // would be for a section past the end, and the search for the NUL would not be tested.
  set_u32(pe, size_field, static_cast<std::uint32_t>(pe.size() - kRaw));
  PeExports out;
  std::string problem;
  EXPECT_FALSE(pe_read_exports(pe.data(), pe.size(), out, problem));
  EXPECT_EQ(problem, "an exported name has no end");
}

}  // namespace
