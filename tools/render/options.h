// The command line of show-render.
#pragma once

#include <cstdint>
#include <string>

// How long the last picture stays before ESC unless --hold says otherwise.
constexpr std::uint32_t kDefaultHoldSeconds = 5;

struct RenderOptions {
  std::string frames_dir;        // --frames: empty when no PNGs are wanted
  bool has_range = false;        // --range A:B
  std::uint32_t range_first = 0, range_last = 0;
  std::string log_path;          // --log
  std::string video_path;        // -o / --video
  std::uint32_t fps = 60;
  std::uint32_t start_tick = 0;
  std::uint32_t hold_ms = kDefaultHoldSeconds * 1000;  // --hold, in milliseconds
  bool has_esc_at = false;
  std::uint32_t esc_at = 0;
  int depth = 32;
  bool rgb555 = false;
  bool quiet = false;
  int jobs = 0;                  // --jobs: the cores the video takes, 0 for all
  int width = 0, height = 0;     // --size: the video's size, 0 for 800x600
  bool smooth = false;           // --smooth: scale with a smooth filter
  int sound_pieces = 0;          // --sound-pieces: 0 for one per 10 s, at most the cores
};

enum RenderParse { kRenderRun, kRenderHelp, kRenderVersion, kRenderBadUsage };

// Fills options from argv; on kRenderBadUsage, error says what was wrong.
RenderParse render_parse_options(int argc, char** argv, RenderOptions& options, std::string& error);

// The usage text, for --help.
const char* render_usage();
