// Writing the asset archive "stuff.dat", and reading it whole for stuffpack's own
// messages; the format itself (assets/archive_format.h) is the show's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "assets/archive_format.h"

using StuffBytes = std::vector<std::uint8_t>;

struct StuffAsset {
  std::string name;
  StuffBytes data;
};

struct StuffEntry {
  std::string name;  // up to the NUL (or all 24 bytes when there is none)
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  bool reachable = true;  // false when an earlier entry has the same name
  bool inside = true;     // false when its data does not lie inside the file
};

// Why a name cannot be an asset name ("" when it can): empty, longer than 23
// characters, a NUL, or a folder part.
std::string stuffpack_name_problem(const std::string& name);

// The archive's bytes for the assets in the order given; data follows the
// directory in the same order. Refuses bad names, duplicates (unless kept: the
// show then reads the first) and a total that offsets below 2^31 cannot address.
// Same input, same bytes.
bool stuffpack_build(const std::vector<StuffAsset>& assets, StuffBytes& out, std::string& error,
                     bool keep_duplicates = false);

// Writes bytes to a temporary file in the target's folder and renames it over the
// target, so a failed run leaves no half-written file. The temporary file is held
// locked while it is written, so that a later run can tell a leftover of a run that
// was killed (nobody holds it) from a write under way.
bool stuffpack_write_file(const std::string& path, const StuffBytes& bytes, std::string& error);

// A temporary file that a write of some target left behind when it was stopped
// (killed, or the machine went down): ".NAME.XXXXXX" beside NAME, made by mkstemp.
struct StuffLeftover {
  std::string path;
  std::uint64_t size = 0;
  bool in_use = false;  // a write is under way into it right now
};

// The leftovers of writes of path: regular files of that pattern, of this user.
std::vector<StuffLeftover> stuffpack_leftovers(const std::string& path);

// Removes the leftovers of path that no write is using; gives those it removed.
std::vector<StuffLeftover> stuffpack_remove_leftovers(const std::string& path);

// What a leftover of a write of target is, in a sentence, for check.
std::string stuffpack_leftover_words(const StuffLeftover& leftover, const std::string& target);

// Reads the whole file. False with a reason when it cannot.
bool stuffpack_read_file(const std::string& path, StuffBytes& out, std::string& error);

// Parses an archive's directory. Every problem that makes the archive damaged goes
// to problems (magic, directory or entry outside the file, a name without NUL, an
// offset of 2^31 or more, a duplicate name the show never reaches). entries holds
// every directory entry that lies inside the file, marked as inside or not.
void stuffpack_parse(const StuffBytes& archive, std::vector<StuffEntry>& entries,
                     std::vector<std::string>& problems);

// A name as messages show it: bytes outside 32..126 as \xNN.
std::string stuffpack_printable(const std::string& name);
