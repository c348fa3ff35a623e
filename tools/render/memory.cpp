/*
 * Reads the free memory from /proc and the cgroup files and turns it into a number of encoders to
 * run at once. The smaller of the two readings counts; 0 stands for unknown or unlimited, so it
 * does not lower the wanted number. The count is found by trying from the wanted number down, with
 * the estimate for one segment.
 */
#include "memory.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The first number in a file, in bytes; false when there is none ("max" for example).
bool read_number(const std::string& path, std::uint64_t& value) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return false;
  unsigned long long number = 0;
  const bool ok = std::fscanf(file, "%llu", &number) == 1;
  std::fclose(file);
  value = number;
  return ok;
}

std::uint64_t system_available() {
  std::FILE* file = std::fopen("/proc/meminfo", "r");
  if (!file) return 0;
  char line[256];
  std::uint64_t kilobytes = 0;
  while (std::fgets(line, sizeof line, file)) {
    unsigned long long value = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &value) == 1) {
      kilobytes = value;
      break;
    }
  }
  std::fclose(file);
  return kilobytes * 1024;
}

// What the cgroup (v2) this process runs in still allows, 0 for no limit.
std::uint64_t cgroup_available() {
  std::FILE* file = std::fopen("/proc/self/cgroup", "r");
  if (!file) return 0;
  char line[4096];
  std::string group;
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, "0::", 3) == 0) {
      group = line + 3;
      while (!group.empty() && (group.back() == '\n' || group.back() == '\r')) group.pop_back();
    }
  }
  std::fclose(file);
  if (group.empty()) return 0;
  const std::string base = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
  std::uint64_t limit = 0, used = 0;
  if (!read_number(base + "/memory.max", limit) || !read_number(base + "/memory.current", used)) return 0;
  // A group at or over its limit gives 1 byte, since 0 would be taken for no limit.
  return limit > used ? limit - used : 1;
}

}  // namespace

std::uint64_t memory_per_segment(int width, int height, int threads) {
  constexpr std::uint64_t kMegabyte = 1u << 20;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  return (64 + 40) * kMegabyte + pixels * (54 + 14 * static_cast<std::uint64_t>(threads > 0 ? threads : 1));
}

std::uint64_t memory_available() {
  const std::uint64_t system = system_available(), group = cgroup_available();
  if (system == 0) return group;
  return group != 0 && group < system ? group : system;
}

int memory_segments_that_fit(int wanted, int cores, int width, int height, std::uint64_t available) {
  if (available == 0) return wanted;
  int count = wanted;
  // Fewer segments can mean more threads each, so the estimate is made anew for every count. With
  // 8 cores, 8 wanted at 1920x1080 and 2,000,000,000 bytes, 8 segments need 2,000,453,632, over
  // the nine tenths allowed; 7 need 1,750,396,928 and fit.
  while (count > 1 &&
         static_cast<std::uint64_t>(count) * memory_per_segment(width, height, memory_threads_each(cores, count)) >
             available / 10 * 9) {
    --count;
  }
  return count;
}
