/*
 * Shortens long reports: lines that differ only in digits or quoted text share one key, the first
 * few of a key are passed on at once, and the others are only totalled after the last line, while
 * lists of places are cut at the same limit.
 */
#include "grouped.h"

#include <cctype>
#include <map>

std::string grouped_kind(const std::string& line) {
  std::string kind;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      kind += c;
    } else if (quoted) {
      continue;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // A run of digits gives one '#', so "entry 7" and "entry 1234" share the key "entry #".
      if (kind.empty() || kind.back() != '#') kind += '#';
    } else {
      kind += c;
    }
  }
  return kind;
}

void grouped_tell(const std::vector<std::string>& lines, const std::function<void(const std::string&)>& tell) {
  std::map<std::string, std::size_t> seen;
  std::vector<std::pair<std::string, std::size_t>> order;  // kinds with more than were told
  for (const std::string& line : lines) {
    const std::string kind = grouped_kind(line);
    std::size_t& n = seen[kind];
    if (++n <= kGroupedShown) {
      tell(line);
    } else if (n == kGroupedShown + 1) {
      // order remembers which kind passed the limit first; the map is sorted by key.
      order.emplace_back(kind, 0);
    }
  }
  for (auto& [kind, unused] : order) {
    (void)unused;
    const std::size_t more = seen[kind] - kGroupedShown;
    tell("... and " + std::to_string(more) + " more like the above (" + kind + ")");
  }
}

std::string grouped_places(const std::vector<std::string>& places, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < places.size() && i < kGroupedShown; ++i) out += (i ? ", " : "") + places[i];
  if (count > kGroupedShown) out += ", ...";
  return out;
}
