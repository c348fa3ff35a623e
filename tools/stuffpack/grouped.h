// Reports that could run to millions of lines (an archive of a million damaged
// entries, a text of NUL bytes) told a few times per kind, then counted.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// How many of one kind are told before the rest are only counted.
constexpr std::size_t kGroupedShown = 3;

// The kind of a report: its words with every number and every quoted part left out,
// so "entry 7 (\"a\"): ..." and "entry 9 (\"b\"): ..." are of one kind.
std::string grouped_kind(const std::string& line);

// Hands tell the first kGroupedShown lines of each kind, in their order, then one
// line per kind with more: "... and N more like the above (KIND)".
void grouped_tell(const std::vector<std::string>& lines, const std::function<void(const std::string&)>& tell);

// "a, b, c" of the first places, with ", ..." when count is larger.
std::string grouped_places(const std::vector<std::string>& places, std::size_t count);
