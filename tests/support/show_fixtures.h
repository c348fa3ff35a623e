// A whole show made in code, run on the virtual backend in a child process, and
// what the test expects of its frames, computed from the assets themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/types.h"
#include "platform/virtual/virtual.h"
#include "support/asset_fixtures.h"
#include "support/fixtures.h"

// ---------------------------------------------------------------------------
// The asset set

struct ShowAssetShape {
  int line_height = 20;
  int line_count = 12;
  std::uint32_t tune_frames = 22050;  // sample frames of the tune
  int tune_rate = 22050;
  int tune_channels = 1;
  int taller_glyphs = 0;  // rows every glyph but 'A' (which sets the line height) has beyond a line
};

// What the show is given, and what its loaders make of it.
struct ShowAssets {
  ShowAssetShape shape;
  TestImage background;  // as libjpeg decodes it
  TestImage first_closing;
  TestImage second_closing;
  TestImage font;
  GlyphRects glyphs{};
  std::vector<std::string> lines;
};

// Writes the eight assets into data/ of the working folder: an 800x344 background,
// two 128x128 closing pictures, a 256-wide 24-bit font of solid 8-pixel glyphs in a
// grid (each glyph its own colour, brighter downwards), the results text, the tune
// and the audio library as "bass.dll".
ShowAssets write_show_assets(const ShowAssetShape& shape = {});

// ---------------------------------------------------------------------------
// Running the show

constexpr int kShowFrameSlots = 24;

struct ShowFrameInfo {
  std::uint32_t index, tick, position;
  int phase;
  Pixel band_probe, above_probe, below_probe;  // at (100, 300), (100, 100), (100, 500)
};

// Filled by the child; read by the parent after the child ended.
struct ShowRecord {
  bool exited;             // ExitProcess was reached
  unsigned exit_code;      // as passed to ExitProcess
  int exit_phase;          // show_phase() then
  bool sound_dll_left;     // "sound.dll" still there after the shutdown
  VirtualDisplayStats stats;
  std::uint32_t fade_table[600];
  std::uint32_t frame_count;
  ShowFrameInfo info[8192];
  // The first and the last frame presented in each phase, and sampled scroll frames.
  int first_slot[6], last_slot[6];
  int sample_count;
  int sample_slot[8];
  Pixel frames[kShowFrameSlots][kFrameWidth * kFrameHeight];
};

struct ShowRunOptions {
  std::uint32_t clock_start = 0;
  std::uint32_t fps = 60;
  VirtualDisplayConfig display{};
  // ESC from this many ms after the first frame of the given phase (or, for the pause,
  // after the last scroll frame); phase -1: 500 ms after the second closing picture.
  int esc_phase = -1;
  std::uint32_t esc_after = 500;
  bool esc_at_start = false;  // held from the clock's start value on
  int sample_every = 0;       // keep every n-th scroll frame (up to 8)
  void (*in_child)() = nullptr;  // run in the child right before WinMain
};

struct ShowRun {
  int status = -1;            // the child's exit status, -1 when it did not exit normally
  std::string error_output;   // what it wrote on stderr
  ShowRecord* record = nullptr;
  ShowRun() = default;
  ShowRun(const ShowRun&) = delete;
  ShowRun& operator=(const ShowRun&) = delete;
  ~ShowRun();

  const Pixel* first(int phase) const;
  const Pixel* last(int phase) const;
  const Pixel* sample(int i) const;
  const ShowFrameInfo& info(std::uint32_t index) const { return record->info[index]; }
};

// Runs WinMain in a forked child in the working folder and waits for it to end. A
// child that has not ended after five minutes is ended by SIGALRM (status -1).
void run_show_child(const ShowRunOptions& options, ShowRun& run);

// ---------------------------------------------------------------------------
// Frames computed from first principles

using Frame = std::vector<Pixel>;

std::uint32_t reference_fade(int row);  // the grey fade value of a frame row
Pixel saturating_sub(Pixel a, Pixel b);
Pixel saturating_add(Pixel a, Pixel b);

// Black, with the band the background darkened by 255 - level.
Frame expected_fade_frame(const ShowAssets& assets, std::uint32_t level);
// Black, the band the background with the lines at the offset the position gives
// (nothing drawn for a tune length below 256 bytes), clipped to the band.
Frame expected_scroll_frame(const ShowAssets& assets, std::uint32_t position,
                            std::uint32_t tune_length);
// A line of text, as the show's font puts it down, clipped to rows [row_min, row_max).
void draw_expected_line(const ShowAssets& assets, Frame& frame, int centre, int top,
                        const std::string& text, std::uint32_t fade, int row_min = 0,
                        int row_max = kFrameHeight);
void put_tile(Frame& frame, const TestImage& tile, int x, int y);

// "" when equal, else how many pixels differ and where the first one is.
std::string frame_difference(const Pixel* got, const Frame& want);
