/*
 * Redraws a single stderr line in place, working from the total and start time that progress_start
 * stores, so that call comes first.
 */
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

std::uint64_t total = 0;
std::chrono::steady_clock::time_point wall_start, last_draw;

}  // namespace

void progress_start(std::uint64_t total_ms) {
  total = total_ms;
  // Setting last_draw as well holds back the first non-final draw for 100 ms.
  wall_start = last_draw = std::chrono::steady_clock::now();
}

void progress_draw(std::uint64_t done_ms, double frames, bool final) {
  auto now = std::chrono::steady_clock::now();
  if (!final && now - last_draw < std::chrono::milliseconds(100)) return;
  last_draw = now;
  double wall = std::chrono::duration<double>(now - wall_start).count();
  double rate = wall > 0 ? frames / wall : 0.0;
  char bar[31];
  // With total 60000, done_ms 20000 fills 10 of 30 cells; past the total, the clamp keeps the bar
  // full.
  int filled = total ? static_cast<int>(std::min<std::uint64_t>(30, done_ms * 30ull / total)) : 0;
  for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '.';
  bar[30] = '\0';
  if (total) {
    std::fprintf(stderr, "\rshow-render [%s] %6.1f / %.1f s  %7.0f frames/s ", bar,
                 done_ms / 1000.0, total / 1000.0, rate);
  } else {
    std::fprintf(stderr, "\rshow-render %6.1f s  %7.0f frames/s ", done_ms / 1000.0, rate);
  }
  if (final) std::fputc('\n', stderr);
  std::fflush(stderr);
}
