// The export table of a Windows DLL (PE/COFF), read from its bytes: how stuffpack
// checks a Windows bass.dll on a machine that cannot load it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PeExports {
  std::uint16_t machine = 0;        // 0x8664 x86-64, 0x14C x86, ...
  bool dll = false;                 // the file says it is a DLL, not a program
  std::vector<std::string> names;   // the exported names, as the table lists them
};

// True when the bytes begin like a PE file ("MZ", then "PE\0\0" where the header
// points); what is read is checked against the bytes' size before use.
bool pe_looks_like(const void* data, std::size_t size);

// Reads the exports of a PE file. False, with the problem in words, when it is cut
// short or its tables point outside it.
bool pe_read_exports(const void* data, std::size_t size, PeExports& out, std::string& problem);

// "x86-64", "x86", or the number in hex.
std::string pe_machine_name(std::uint16_t machine);
