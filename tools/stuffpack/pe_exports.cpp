/*
 * Walks a PE image held in memory from its DOS header to its export table and collects the
 * exported names, without loading the image. Each step in pe_read_exports depends on an offset the
 * step before has found: PE header, optional header, section table, export directory, name list.
 * The u16 and u32 readers check nothing themselves, so a range test with has, or through
 * offset_of, must come before them. A failure returns false with a reason in problem, and out may
 * then be partly filled.
 */
#include "pe_exports.h"

#include <cstdio>
#include <cstring>

namespace {

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  // Subtracting only after offset <= size cannot wrap, while offset + count could. With size 100,
  // offset 90 allows a count of 10 but not 11.
  bool has(std::uint64_t offset, std::uint64_t count) const {
    return offset <= size && count <= size - offset;
  }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8); }
  std::uint32_t u32(std::size_t at) const {
    return std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 |
           std::uint32_t{data[at + 2]} << 16 | std::uint32_t{data[at + 3]} << 24;
  }
};

struct Section {
  std::uint32_t address, virtual_size, raw_offset, raw_size;
};

constexpr std::uint32_t kMaxNames = 65536;
constexpr std::size_t kMaxName = 512;

// The 24 bytes are the 4-byte signature and the 20-byte file header, so after true a caller may
// read up to header + 23 without another check.
bool pe_header_at(const Bytes& b, std::size_t& header) {
  if (!b.has(0, 0x40) || b.data[0] != 'M' || b.data[1] != 'Z') return false;
  header = b.u32(0x3C);
  return b.has(header, 24) && std::memcmp(b.data + header, "PE\0\0", 4) == 0;
}

}  // namespace

bool pe_looks_like(const void* data, std::size_t size) {
  std::size_t header = 0;
  return pe_header_at(Bytes{static_cast<const std::uint8_t*>(data), size}, header);
}

std::string pe_machine_name(std::uint16_t machine) {
  if (machine == 0x8664) return "x86-64";
  if (machine == 0x14C) return "x86";
  if (machine == 0xAA64) return "ARM64";
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(machine));
  return text;
}

bool pe_read_exports(const void* data, std::size_t size, PeExports& out, std::string& problem) {
  // Cleared first, so results of an earlier call do not survive a failure.
  out = PeExports{};
  const Bytes b{static_cast<const std::uint8_t*>(data), size};
  std::size_t header = 0;
  if (!pe_header_at(b, header)) {
    problem = "not a PE file";
    return false;
  }
  out.machine = b.u16(header + 4);
  const unsigned section_count = b.u16(header + 6);
  const std::size_t optional_size = b.u16(header + 20);
  out.dll = (b.u16(header + 22) & 0x2000) != 0;
  const std::size_t optional = header + 24;
  if (!b.has(optional, optional_size) || optional_size < 2) {
    problem = "cut short inside its headers";
    return false;
  }
  const std::uint16_t magic = b.u16(optional);
  // PE32+ (0x20B) has its data directories 112 bytes into the optional header, PE32 (0x10B) 96
  // bytes; 0 marks any other kind.
  const std::size_t directories = magic == 0x20B ? 112 : magic == 0x10B ? 96 : 0;
  if (directories == 0) {
    problem = "an optional header of no known kind";
    return false;
  }
  const std::size_t sections_at = optional + optional_size;
  if (!b.has(sections_at, std::uint64_t{section_count} * 40)) {
    problem = "cut short inside its section table";
    return false;
  }
  std::vector<Section> sections;
  for (unsigned i = 0; i < section_count; ++i) {
    const std::size_t s = sections_at + std::size_t{i} * 40;
    // The table stores the virtual size (at 8) before the address (at 12), the reverse of the
    // struct's order.
    Section section{b.u32(s + 12), b.u32(s + 8), b.u32(s + 20), b.u32(s + 16)};
    // Every section's bytes lie in the file: a copy cut anywhere after the headers fails here.
    if (section.raw_size != 0 && !b.has(section.raw_offset, section.raw_size)) {
      problem = "cut short: a section lies past the end of the file";
      return false;
    }
    sections.push_back(section);
  }
  // The file offset of an address inside a section's bytes, count bytes long.
  auto offset_of = [&](std::uint32_t address, std::uint64_t count, std::size_t& at) {
    for (const Section& s : sections) {
      if (address < s.address) continue;
      const std::uint64_t into = address - s.address;
      if (into + count > s.raw_size) continue;
      at = static_cast<std::size_t>(s.raw_offset + into);
      return true;
    }
    return false;
  };
  // The export table is the first data directory; their count stands just before them.
  if (optional_size < directories + 8 || b.u32(optional + directories - 4) < 1) {
    problem = "no export table";
    return false;
  }
  const std::uint32_t table = b.u32(optional + directories);
  const std::uint32_t table_size = b.u32(optional + directories + 4);
  if (table == 0 || table_size == 0) {
    problem = "no export table";
    return false;
  }
  std::size_t at = 0;
  if (!offset_of(table, 40, at)) {
    problem = "its export table lies outside its sections";
    return false;
  }
  // Counts names, not functions, so exports known only by ordinal are not listed.
  const std::uint32_t count = b.u32(at + 24);
  const std::uint32_t names = b.u32(at + 32);
  if (count > kMaxNames) {
    problem = "its export table claims " + std::to_string(count) + " names";
    return false;
  }
  std::size_t list = 0;
  // With no names the list address is not looked up, and the read succeeds with an empty result.
  if (count > 0 && !offset_of(names, std::uint64_t{count} * 4, list)) {
    problem = "its export name list lies outside its sections";
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t name_at = 0;
    if (!offset_of(b.u32(list + std::size_t{i} * 4), 1, name_at)) {
      problem = "an exported name lies outside its sections";
      return false;
    }
    std::string name;
    while (name_at < b.size && b.data[name_at] != 0 && name.size() < kMaxName)
      name += static_cast<char>(b.data[name_at++]);
    // The loop stops at a NUL, at the end of the file or at kMaxName characters, and only the NUL
    // is accepted. A name of exactly 512 characters followed by a NUL passes.
    if (name_at >= b.size || b.data[name_at] != 0) {
      problem = "an exported name has no end";
      return false;
    }
    out.names.push_back(name);
  }
  return true;
}
