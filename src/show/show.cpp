// The show's timeline: start-up, fade-in, scroll, pause, closing, shutdown.
#include "show/show.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include "assets/archive.h"
#include "assets/font.h"
#include "assets/jpeg.h"
#include "base/reason.h"
#include "base/rules.h"
#include "base/types.h"
#include "frame/frame.h"
#include "music/music.h"
#include "picture/display.h"
#include "picture/pixels.h"
#include "picture/text.h"

namespace {

constexpr const char* kDisplayTitle = "Lumivarna #26 Ordavent";

constexpr std::int32_t kBandEnd = kBandTop + kBandRows;  // first row below the band: 472
constexpr std::int32_t kTextCentre = kFrameWidth / 2;

Pixel* frame_buffer = nullptr;
Pixel* background = nullptr;
Pixel* first_closing = nullptr;
Pixel* second_closing = nullptr;
Pixel* font_image = nullptr;
std::uint32_t fade_table[kFrameHeight];
ShowPhase phase = kShowStartup;
ShowObserver observer{};
bool shutdown_told = false;

// The one line a failed start-up leaves on stderr: the step, then the module's reason.
bool fail(const char* what) {
  const char* why = reason_get();
  std::fprintf(stderr, "show: %s: %s\n", what, why[0] != '\0' ? why : "failed");
  std::fflush(stderr);
  return false;
}

bool fail_asset(const char* name) {
  char what[96];
  std::snprintf(what, sizeof what, "cannot load \"%s\"", name);
  return fail(what);
}

// The picture being loaded; its size is checked from its header, before its pixels
// are allocated.
const char* loading_picture = nullptr;

bool picture_shape_fits(std::int32_t width, std::int32_t height) {
  return rules_check_picture(loading_picture, width, height) == nullptr;
}

// A JPEG picture, refused unless it has the size the asset rules give it.
bool load_picture(const char* name, Pixel** out) {
  reason_clear();
  std::FILE* stream = open_asset(name);
  if (stream == nullptr) return fail_asset(name);
  loading_picture = name;
  jpeg_set_size_check(picture_shape_fits);
  // A picture's memory is what is shown of it, whatever its header claims.
  jpeg_set_row_limit(rules_picture_rows_shown(name));
  Pixel* picture = load_jpeg_picture(stream, nullptr, nullptr);
  jpeg_set_row_limit(0);
  jpeg_set_size_check(nullptr);
  if (picture == nullptr) return fail_asset(name);
  *out = picture;
  return true;
}

bool load_font(std::int32_t* font_rows) {
  reason_clear();
  std::FILE* stream = open_asset(kFontImageAsset);
  if (stream == nullptr) return fail_asset(kFontImageAsset);
  std::int32_t w = 0, h = 0;
  font_image = load_bmp_picture(stream, &w, &h);
  if (font_image == nullptr) return fail_asset(kFontImageAsset);
  if (rules_check_picture(kFontImageAsset, w, h) != nullptr) {
    std::free(font_image);
    font_image = nullptr;
    return fail_asset(kFontImageAsset);
  }
  *font_rows = h;
  return true;
}

// Every glyph with pixels inside the font image, and a line height the scroll can use.
bool check_glyphs(std::int32_t font_rows) {
  if (rules_check_glyphs(glyph_table(), kFontWidth, font_rows) != nullptr ||
      rules_check_line_height(line_height()) != nullptr)
    return fail_asset(kGlyphsAsset);
  return true;
}

// The cosine ramp: the argument is rounded to double, the rest carried in long double,
// so row 128 (cosine a hair above zero) gives 254 and not 255.
void fill_fade_table() {
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int i = 0; i < kFrameHeight; ++i) {
    double argument = static_cast<double>((i - 300) * pi / 344.0L);
    long double g = 255.0L - 180.0L * std::cos(static_cast<long double>(argument));
    std::uint32_t level = static_cast<std::uint32_t>(g);
    if (level > 255) level = 255;
    fade_table[i] = level * 0x010101u;
  }
}

// Busy-waits until `duration` ms have passed since the first pump, wrap-safe.
void wait_ms(std::uint32_t duration) {
  std::uint32_t start = pump_messages();
  while (static_cast<std::uint32_t>(pump_messages() - start) < duration) {
  }
}

// Returns the tick of its last frame.
std::uint32_t fade_in() {
  std::uint32_t start = pump_messages();
  std::uint32_t level = 0, now = start;
  do {
    now = pump_messages();
    std::uint32_t elapsed = now - start;
    // 64-bit product: a single frame stalled for hours still ends the fade at 255.
    std::uint64_t scaled = static_cast<std::uint64_t>(elapsed) * 255u / kFadeInMs;
    level = scaled > 255 ? 255 : static_cast<std::uint32_t>(scaled);
    fade_copy(frame_buffer + kBandTop * kFrameWidth, background,
              static_cast<std::uint32_t>(kBandRows) * kFrameWidth, (level * 0x010101u) ^ 0xFFFFFFu);
    display_present(frame_buffer);
  } while (level < 255);
  return now;
}

// The scroll's measures, set as it begins: the tune's length in bytes / 256, the line
// height and the lines of text.
std::uint64_t scroll_length = 0, scroll_height = 0, scroll_lines = 0;

std::uint64_t scroll_offset(std::uint32_t position) {
  return (position >> 8) * scroll_height * scroll_lines / scroll_length;
}

// The tune starts at the tick the fade-in's last frame read.
void scroll(std::uint32_t tick) {
  phase = kShowScroll;
  scroll_length = music_start() >> 8;
  scroll_height = static_cast<std::uint32_t>(line_height());
  scroll_lines = results_line_count();
  if (observer.tune_started) observer.tune_started(tick);
  const std::uint64_t height = scroll_height;
  const std::uint64_t count = scroll_lines;
  do {
    pump_messages();
    const std::uint32_t position = music_position();
    restore_strip(frame_buffer + kBandTop * kFrameWidth, background);
    // A tune too short to measure (length below 256 bytes) scrolls nothing.
    if (scroll_length != 0) {
      std::uint64_t offset = scroll_offset(position);
      std::uint64_t line = offset / height;
      std::int64_t y = kBandTop - static_cast<std::int64_t>(offset % height);
      for (; y < kBandEnd; y += static_cast<std::int64_t>(height), ++line) {
        if (line >= count) continue;
        draw_text_line(frame_buffer, kTextCentre, static_cast<std::int32_t>(y),
                       results_line(static_cast<std::uint32_t>(line)),
                       fade_table[y + static_cast<std::int64_t>(height / 2)]);
      }
    }
    clear_band(frame_buffer + (kBandTop - static_cast<std::int32_t>(height)) * kFrameWidth,
               static_cast<std::uint32_t>(height));
    clear_band(frame_buffer + kBandEnd * kFrameWidth, static_cast<std::uint32_t>(height));
    display_present(frame_buffer);
  } while (music_is_playing() != 0);
}

void closing() {
  phase = kShowPause;
  wait_ms(kPauseMs);

  const ClosingMessage& first = kFirstClosingMessage;
  copy_tile(frame_buffer + first.tile_top * kFrameWidth + first.tile_left, first_closing);
  draw_text_line(frame_buffer, kClosingCentre, first.top, first.text, 0xFF0000u);
  phase = kShowFirstClosing;
  display_present(frame_buffer);
  wait_ms(kBetweenClosingMs);

  const ClosingMessage& second = kSecondClosingMessage;
  copy_tile(frame_buffer + second.tile_top * kFrameWidth + second.tile_left, second_closing);
  draw_text_line(frame_buffer, kClosingCentre, second.top, second.text, 0x0000FFu);
  phase = kShowSecondClosing;
  if (observer.closing_reached) observer.closing_reached();
  display_present(frame_buffer);
  for (;;) pump_messages();
}

}  // namespace

int has_mmx() {
#if defined(__i386__) || defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  return static_cast<int>(edx & 0x00800000u);
#else
  // The pixel operations have a plain scalar path everywhere else.
  return 1;
#endif
}

namespace {

// Ctrl+C or SIGTERM during the start-up leaves a quit message behind; the start-up
// stops at the next step, quietly, and the pump then ends the show with its code 0.
bool quit_waiting() {
  MSG msg;
  return PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) && msg.message == WM_QUIT;
}

bool open_display() {
  if (display_open(kDisplayTitle, kFrameWidth, kFrameHeight) != 0) return true;
  return fail("cannot open the display");
}

bool check_mmx() {
  if (has_mmx() != 0) return true;
  reason_set("the processor has no MMX");
  return fail("cannot start");
}

bool open_music() {
  reason_clear();
  if (music_open() != 0) return true;
  return fail("cannot open the music");
}

bool allocate_frame_buffer() {
  // Cache-line aligned, so every 800-pixel row and every tile row starts on a line.
  constexpr std::size_t kFrameBytes = std::size_t{kFrameWidth} * kFrameHeight * sizeof(Pixel);
  frame_buffer = static_cast<Pixel*>(::operator new(kFrameBytes, std::align_val_t{64}, std::nothrow));
  if (frame_buffer != nullptr) {
    std::memset(frame_buffer, 0, kFrameBytes);
    return true;
  }
  reason_set("out of memory");
  return fail("cannot allocate the frame buffer");
}

bool load_background() {
  return load_picture(kBackgroundAsset, &background);
}

bool load_first_closing() {
  return load_picture(kFirstClosingAsset, &first_closing);
}

bool load_second_closing() {
  return load_picture(kSecondClosingAsset, &second_closing);
}

std::int32_t font_rows = 0;

bool load_font_image() { return load_font(&font_rows); }

bool load_glyphs() {
  reason_clear();
  if (load_glyph_table(kGlyphsAsset) == 0) return fail_asset(kGlyphsAsset);
  return check_glyphs(font_rows);
}

bool load_text() {
  reason_clear();
  if (load_results_text(kTextAsset) == 0) return fail_asset(kTextAsset);
  return true;
}

}  // namespace

int init_show() {
  reason_clear();
  bool (*const steps[])() = {
      open_display,       check_mmx,           open_music,      allocate_frame_buffer,
      load_background,    load_first_closing,  load_second_closing,
      load_font_image,    load_glyphs,         load_text,
  };
  for (bool (*step)() : steps) {
    if (!step() || quit_waiting()) return 0;
  }
  text_set_font(font_image, glyph_table());
  return 1;
}

void shutdown_show() {
  if (!shutdown_told) {
    shutdown_told = true;
    if (observer.shutting_down) observer.shutting_down();
  }
  music_close();
  display_close();
}

void run_show() {
  ExitHook = shutdown_show;
  if (init_show() == 0) {
    shutdown_show();
    // Ahead of the entry point's own quit message, so the process ends with 1.
    PostQuitMessage(1);
    return;
  }
  phase = kShowFadeIn;
  pump_messages();
  fill_fade_table();
  scroll(fade_in());
  closing();
}

ShowPhase show_phase() { return phase; }

bool show_scroll_frames_stand_alone() {
  const GlyphRect* glyphs = glyph_table();
  const std::int64_t height = line_height();
  if (glyphs == nullptr) return false;
  for (int i = 0; i < kGlyphCount; ++i) {
    if (static_cast<std::int64_t>(glyphs[i].bottom) - glyphs[i].top > height) return false;
  }
  return true;
}

std::uint64_t show_scroll_offset(std::uint32_t position) {
  return scroll_length != 0 ? scroll_offset(position) : 0;
}

void show_set_observer(const ShowObserver& watcher) { observer = watcher; }

const std::uint32_t* show_fade_table() { return fade_table; }
