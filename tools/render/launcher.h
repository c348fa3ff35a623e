// ffmpeg loaded once: started with the render (before the show starts up, while the
// cores are idle) with show-render-launcher.so preloaded, it forks a copy of itself for
// each encoder the render asks for, so that no encoder loads and binds ffmpeg's libraries
// again. Where it cannot start or stops serving, the caller starts ffmpeg itself.
#pragma once

#include <string>
#include <vector>

// Starts the launcher on `program` (ffmpeg's path) where the preloaded library is beside
// show-render; nothing when it is not.
void launcher_start(const std::string& program);
// Runs argv (the program's path first) in a copy: descriptor 3 reads input_fd when that
// is given (-1 for none). channel receives the copy's handle. False when there is no
// launcher serving (one still starting up is waited for).
bool launcher_run(const std::vector<std::string>& argv, int input_fd, int& channel);

enum LauncherEnd { kLauncherRunning, kLauncherEnded, kLauncherLost };
// The copy's end: kLauncherEnded with its wait status (the handle closed), or still
// running (only when not `block`), or lost (the launcher gone; the handle closed).
LauncherEnd launcher_wait(int& channel, bool block, int& status);
// Sends the copy a signal.
void launcher_signal(int channel, int signal_number);
