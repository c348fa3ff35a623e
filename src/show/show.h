// The show's timeline: start-up, the four phases and the shutdown.
#pragma once

#include <cstdint>

// Where the timeline is.
enum ShowPhase {
  kShowStartup,
  kShowFadeIn,
  kShowScroll,
  kShowPause,
  kShowFirstClosing,
  kShowSecondClosing,  // from the present of the second closing picture on
};

// Sets the ExitHook, starts up and plays the show. Returns only after a failed
// start-up (the shutdown has run and the quit message with status 1 is posted).
void run_show();

// Opens the display and the music and loads every asset, stopping at the first
// failure (which prints its one line on stderr). 1 on success, 0 on failure.
int init_show();

// Gives back the music and the display; safe at any point, a second run releases nothing.
void shutdown_show();

// Non-zero when the packed operations have a path on this processor.
int has_mmx();

ShowPhase show_phase();

// True when every frame of the scroll is drawn whole from the tune's position alone,
// whatever frames came before: no glyph is taller than a line, so nothing a line draws
// reaches past the rows the scroll clears below the band. A taller glyph leaves rows
// behind that later frames keep. Valid once the start-up has loaded the font.
bool show_scroll_frames_stand_alone();

// The rows the scroll has moved the text up by at a tune position (in bytes, as the
// music module reports it): the scroll frames of equal offsets are equal when they stand
// alone (show_scroll_frames_stand_alone). Valid once the scroll has begun; 0 for a tune
// too short to scroll.
std::uint64_t show_scroll_offset(std::uint32_t position);

// What an observer of the show (show-render) is told as the timeline passes its
// points, each at most once a run; a null member is not called.
struct ShowObserver {
  // The tune began playing; tick is the last one the show read before it started the
  // tune (that of the fade-in's last frame).
  void (*tune_started)(std::uint32_t tick);
  // The last closing picture is drawn and about to be presented.
  void (*closing_reached)();
  // The shutdown begins: the display still shows the last frame presented.
  void (*shutting_down)();
};
// Set before run_show; replaces the observer set before.
void show_set_observer(const ShowObserver& observer);

// The 600 grey fade values, one per frame row, filled once the start-up succeeds.
const std::uint32_t* show_fade_table();
