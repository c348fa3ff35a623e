// The progress bar on a terminal: done and total seconds of the show, frames per second.
#pragma once

#include <cstdint>

// From now on the bar measures its rate; total_ms 0 when the show's length is not known.
void progress_start(std::uint64_t total_ms);
// Draws the bar (at most every 100 ms unless final, which ends its line): done_ms of
// the show so far, `frames` made so far.
void progress_draw(std::uint64_t done_ms, double frames, bool final);
