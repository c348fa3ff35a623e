/*
 * Builds a set of show assets on disk, runs the show on them in a forked child, and computes
 * independently which pixels its frames should have. The asset writer also returns the decoded
 * pictures, glyphs and lines, and the expected frames are drawn from these. The child's frame and
 * exit callbacks fill a record in shared memory, which the parent reads once the child has ended.
 * A test therefore writes the assets first, runs the child in the same working folder, and then
 * compares a recorded frame with a computed one.
 */
#include "support/show_fixtures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "assets/font.h"
#include "frame/frame.h"
#include "music/music.h"
#include "show/show.h"
#include "support/mp3_fixtures.h"

namespace {

constexpr int kGlyphAdvance = 8;

// The colour of row r of glyph i: its own red and blue, green rising downwards.
Pixel glyph_colour(int index, int row) {
  auto red = static_cast<Pixel>(0x40 + 2 * index);
  // The modulo keeps green between 0x80 and 0xFF: row 42 gives 0xFE, and row 43 starts again at
  // 0x81.
  auto green = static_cast<Pixel>(0x80 + (3 * row) % 128);
  auto blue = static_cast<Pixel>(0xFF - 2 * index);
  return (red << 16) | (green << 8) | blue;
}

// The text depends on k alone, so each run writes the same lines. For k = 1 the length is 4 and
// the codes are 40, 45, 50 and 55, which is "(-27". Codes stay within 33 to 126, so a line holds
// no spaces.
std::string line_text(int k) {
  std::string text;
  int length = 1 + (k * 3) % 6;
  for (int j = 0; j < length; ++j) text += static_cast<char>(33 + (k * 7 + j * 5) % 94);
  if (text == "[EOF]") text += "!";
  return text;
}

}  // namespace

ShowAssets write_show_assets(const ShowAssetShape& shape) {
  ShowAssets assets;
  assets.shape = shape;

  Bytes background = make_jpeg(pattern_image(kFrameWidth, kBandRows, 1));
  Bytes first = make_jpeg(pattern_image(kTileSize, kTileSize, 2));
  Bytes second = make_jpeg(pattern_image(kTileSize, kTileSize, 3));
  // The expected pictures are decoded from the very bytes written to disk, because JPEG is lossy
  // and the source pattern would not match pixel for pixel.
  assets.background = decode_jpeg_reference(background);
  assets.first_closing = decode_jpeg_reference(first);
  assets.second_closing = decode_jpeg_reference(second);
  write_file("data/lmvend.jpg", background);
  write_file("data/kobu.jpg", first);
  write_file("data/nax.jpg", second);

  assets.glyphs = grid_glyph_rects(kGlyphAdvance, shape.line_height);
  for (int i = 0; i < kGlyphCount; ++i) {
    if (i != 'A' - 32) assets.glyphs[static_cast<std::size_t>(i)].bottom += shape.taller_glyphs;
  }
  // The additional rows at the bottom make room for the glyphs of the last grid row, whose
  // rectangles were lengthened above.
  TestImage font = solid_image(kFontWidth, 6 * shape.line_height + shape.taller_glyphs, 0);
  for (int i = 0; i < kGlyphCount; ++i) {
    const GlyphRect& g = assets.glyphs[static_cast<std::size_t>(i)];
    for (int y = g.top; y < g.bottom; ++y)
      for (int x = g.left; x < g.right; ++x)
        font.pixels[static_cast<std::size_t>(y) * kFontWidth + x] = glyph_colour(i, y - g.top);
  }
  // The rows a taller glyph has beyond a line white, so that what they leave below the
  // band survives the fade there.
  for (int i = 0; i < kGlyphCount && shape.taller_glyphs > 0; ++i) {
    const GlyphRect& g = assets.glyphs[static_cast<std::size_t>(i)];
    if (g.bottom - g.top <= shape.line_height) continue;
    for (int y = g.bottom - shape.taller_glyphs; y < g.bottom; ++y)
      for (int x = g.left; x < g.right; ++x) font.pixels[static_cast<std::size_t>(y) * kFontWidth + x] = 0xFFFFFFu;
  }
  assets.font = font;
  write_file("data/font.bmp", make_bmp24(font));
  write_file("data/font.bmp.fan", make_glyph_file(assets.glyphs));

  std::string text;
  for (int k = 0; k < shape.line_count; ++k) {
    assets.lines.push_back(line_text(k));
    text += assets.lines.back() + "\n";
  }
  // The end marker goes into the file but not into assets.lines, so the expected frames never draw
  // it.
  text += "[EOF]\n";
  write_file("data/lmv26.txt", text);

  write_file("data/lmvend.mp3", mp3_tone(shape.tune_frames, shape.tune_rate, shape.tune_channels));
  write_file("data/bass.dll", read_file(audio_library_path()));
  return assets;
}

// ---------------------------------------------------------------------------

namespace {

// What the callbacks need between frames. It is set in the child after the fork, so the parent's
// copy stays untouched and only the record is shared.
struct ChildState {
  ShowRecord* record;
  ShowRunOptions options;
  int previous_phase;
  std::uint32_t scroll_frames;
  int next_slot;
};
ChildState child;

// Slots are handed out in order and never returned; first frames, last frames and samples draw on
// the same supply. Once it is used up the result is -1, which store ignores.
int take_slot() { return child.next_slot < kShowFrameSlots ? child.next_slot++ : -1; }

// The record's rows lie directly behind one another while the source rows are pitch bytes apart,
// so each row is copied separately.
void store(int slot, const VirtualFrame& frame) {
  if (slot < 0) return;
  Pixel* out = child.record->frames[slot];
  for (int y = 0; y < kFrameHeight; ++y)
    std::memcpy(out + y * kFrameWidth, frame.bytes + static_cast<std::ptrdiff_t>(y) * frame.pitch,
                kFrameWidth * sizeof(Pixel));
}

Pixel pixel_at(const VirtualFrame& frame, int x, int y) {
  Pixel p;
  std::memcpy(&p, frame.bytes + static_cast<std::ptrdiff_t>(y) * frame.pitch + x * 4, 4);
  return p;
}

void child_sink(const VirtualFrame& frame, void*) {
  ShowRecord& r = *child.record;
  int phase = show_phase();
  // Details stop when the info array is full, but frame_count goes on, so it can exceed the number
  // of entries held. A frame that is not 32 bits deep is counted too and leaves its entry zero.
  if (r.frame_count < sizeof r.info / sizeof r.info[0] && frame.bits == 32) {
    r.info[r.frame_count] = {frame.index, frame.tick, music_last_position(), phase,
                             pixel_at(frame, 100, 300), pixel_at(frame, 100, 100),
                             pixel_at(frame, 100, 500)};
  }
  ++r.frame_count;
  if (frame.bits != 32) return;
  if (r.first_slot[phase] < 0) {
    r.first_slot[phase] = take_slot();
    store(r.first_slot[phase], frame);
  }
  // One slot is taken per phase and overwritten by each later frame, so it ends up holding the
  // phase's last frame.
  if (r.last_slot[phase] < 0) r.last_slot[phase] = take_slot();
  store(r.last_slot[phase], frame);
  if (phase == kShowScroll) {
    // With sample_every at 10, scroll frames 0, 10, 20 and so on up to 70 are kept.
    if (child.options.sample_every > 0 && child.scroll_frames % child.options.sample_every == 0 &&
        r.sample_count < 8) {
      int slot = take_slot();
      r.sample_slot[r.sample_count++] = slot;
      store(slot, frame);
    }
    ++child.scroll_frames;
  }

  const ShowRunOptions& o = child.options;
  bool first_of_phase = phase != child.previous_phase;
  child.previous_phase = phase;
  // In this case and the next the moment is set again at each frame of the phase, so it counts
  // from the latest one. With esc_after at 500 and the last scroll frame at tick 9000, ESC is held
  // from 9500. The third case sets it once, from the phase's first frame.
  if (o.esc_phase == -1 && phase == kShowSecondClosing) {
    virtual_hold_esc_from(frame.tick + o.esc_after);
  } else if (o.esc_phase == kShowPause && phase == kShowScroll) {
    virtual_hold_esc_from(frame.tick + o.esc_after);  // the last scroll frame's setting stands
  } else if (o.esc_phase == phase && first_of_phase) {
    virtual_hold_esc_from(frame.tick + o.esc_after);
  }
}

// The display statistics and the fade table live in the child's own memory and vanish with it, so
// they are copied into the shared record here.
void child_exit(unsigned code, void*) {
  ShowRecord& r = *child.record;
  r.exited = true;
  r.exit_code = code;
  r.exit_phase = show_phase();
  r.sound_dll_left = std::filesystem::exists("sound.dll");
  r.stats = virtual_display_stats();
  std::memcpy(r.fade_table, show_fade_table(), sizeof r.fade_table);
}

}  // namespace

ShowRun::~ShowRun() {
  if (record != nullptr) munmap(record, sizeof(ShowRecord));
}

// Null when no frame of the phase was stored. The pointer leads into the shared mapping, so it is
// valid only as long as this ShowRun.
const Pixel* ShowRun::first(int phase) const {
  int slot = record->first_slot[phase];
  return slot < 0 ? nullptr : record->frames[slot];
}

const Pixel* ShowRun::last(int phase) const {
  int slot = record->last_slot[phase];
  return slot < 0 ? nullptr : record->frames[slot];
}

const Pixel* ShowRun::sample(int i) const {
  return i < record->sample_count ? record->frames[record->sample_slot[i]] : nullptr;
}

void run_show_child(const ShowRunOptions& options, ShowRun& run) {
  // The mapping is shared so that the child's writes reach the parent, and anonymous so that it
  // starts as zeros, which the flags and counts rely on.
  void* memory = mmap(nullptr, sizeof(ShowRecord), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
  run.record = static_cast<ShowRecord*>(memory);
  ShowRecord& r = *run.record;
  // Zero is a valid slot, so "none yet" has to be marked separately.
  for (int i = 0; i < 6; ++i) r.first_slot[i] = r.last_slot[i] = -1;

  // Output still buffered at the fork would be duplicated into the child and could be written
  // twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child leaves through _exit, here and below, so that it does not run the test program's
    // exit handlers. The codes 97 and 98 tell which step ended it.
    if (err < 0) _exit(97);
    dup2(err, 2);
    close(err);
    child = {run.record, options, -2, 0, 0};
    virtual_reset();
    virtual_set_clock(options.clock_start, options.fps);
    virtual_set_display(options.display);
    if (options.esc_at_start) virtual_hold_esc_from(options.clock_start);
    virtual_set_frame_sink(child_sink, nullptr);
    virtual_set_exit_callback(child_exit, nullptr);
    // Called after the other settings, so the hook can still change them.
    if (options.in_child) options.in_child();
    alarm(300);
    char none[] = "";
    WinMain(nullptr, nullptr, none, 0);
    _exit(98);  // WinMain returns only when it cannot make its window
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The file is missing if the child could not open it, and the error text is then empty.
  Bytes err = file_exists("stderr.txt") ? read_file("stderr.txt") : Bytes{};
  run.error_output.assign(err.begin(), err.end());
  std::filesystem::remove("stderr.txt");
}

// ---------------------------------------------------------------------------

std::uint32_t reference_fade(int row) {
  const long double pi = 3.141592653589793238462643383279502884L;
  // The argument is rounded to double before the cosine is taken, because the truncation to an
  // integer below can depend on the last bits. At row 300 the cosine is 1, so the level is 75 and
  // the result 0x4B4B4B. Where the cosine is negative the value exceeds 255 and is capped.
  double argument = static_cast<double>((row - 300) * pi / 344.0L);
  long double g = 255.0L - 180.0L * cosl(static_cast<long double>(argument));
  auto level = static_cast<std::uint32_t>(g);
  if (level > 255) level = 255;
  return level * 0x010101u;
}

// Each byte is handled alone, so nothing borrows from its neighbour: 0x102030 less 0x181818 is
// 0x000818.
Pixel saturating_sub(Pixel a, Pixel b) {
  Pixel out = 0;
  for (int s = 0; s < 32; s += 8) {
    int v = static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF);
    out |= static_cast<Pixel>(v < 0 ? 0 : v) << s;
  }
  return out;
}

Pixel saturating_add(Pixel a, Pixel b) {
  Pixel out = 0;
  for (int s = 0; s < 32; s += 8) {
    int v = static_cast<int>((a >> s) & 0xFF) + static_cast<int>((b >> s) & 0xFF);
    out |= static_cast<Pixel>(v > 255 ? 255 : v) << s;
  }
  return out;
}

Frame expected_fade_frame(const ShowAssets& assets, std::uint32_t level) {
  Frame frame(kFrameWidth * kFrameHeight, 0);
  // Level 255 subtracts nothing and level 0 subtracts white, which leaves black. The level must
  // lie between 0 and 255.
  Pixel fade = (255 - level) * 0x010101u;
  for (int i = 0; i < kFrameWidth * kBandRows; ++i)
    frame[kBandTop * kFrameWidth + i] = saturating_sub(assets.background.pixels[i], fade);
  return frame;
}

// The widths are summed first to centre the line: four 8-pixel glyphs around column 400 start at
// 384. Only rows are clipped, so the text must fit across the frame, and its characters must have
// codes from 32 up.
void draw_expected_line(const ShowAssets& assets, Frame& frame, int centre, int top,
                        const std::string& text, std::uint32_t fade, int row_min, int row_max) {
  int total = 0;
  for (char c : text) {
    const GlyphRect& g = assets.glyphs[static_cast<unsigned char>(c) - 32];
    total += g.right - g.left;
  }
  int x = centre - (total >> 1);
  for (char c : text) {
    const GlyphRect& g = assets.glyphs[static_cast<unsigned char>(c) - 32];
    for (int r = 0; r < g.bottom - g.top; ++r) {
      int row = top + r;
      if (row < row_min || row >= row_max) continue;
      for (int col = 0; col < g.right - g.left; ++col) {
        Pixel& p = frame[static_cast<std::size_t>(row) * kFrameWidth + x + col];
        // The fade darkens the font pixel, not the background, and the result is added to what is
        // there. Black font pixels therefore leave the background as it is.
        p = saturating_add(saturating_sub(assets.font.at(g.left + col, g.top + r), fade), p);
      }
    }
    x += g.right - g.left;
  }
}

Frame expected_scroll_frame(const ShowAssets& assets, std::uint32_t position,
                            std::uint32_t tune_length) {
  Frame frame = expected_fade_frame(assets, 255);
  std::uint64_t length = tune_length >> 8;
  if (length == 0) return frame;
  std::uint64_t height = static_cast<std::uint64_t>(assets.shape.line_height);
  std::uint64_t count = assets.lines.size();
  std::uint64_t s = (position >> 8) * height * count / length;
  std::uint64_t n = s / height;
  for (std::int64_t y = kBandTop - static_cast<std::int64_t>(s % height); y < kBandTop + kBandRows;
       y += static_cast<std::int64_t>(height), ++n) {
    // Past the last line the band shows only the background.
    if (n >= count) continue;
    draw_expected_line(assets, frame, 400, static_cast<int>(y), assets.lines[n],
                       reference_fade(static_cast<int>(y + static_cast<std::int64_t>(height / 2))),
                       kBandTop, kBandTop + kBandRows);
  }
  return frame;
}

// The tile replaces what is there and is not clipped, so it must lie wholly inside the frame.
void put_tile(Frame& frame, const TestImage& tile, int x, int y) {
  for (int r = 0; r < tile.height; ++r)
    for (int c = 0; c < tile.width; ++c)
      frame[static_cast<std::size_t>(y + r) * kFrameWidth + x + c] = tile.at(c, r);
}

// Accepts the null that first, last and sample return for a missing frame. The first difference is
// kept as a flat index and split by the width: with 800 columns, 80005 is column 5 of row 100.
std::string frame_difference(const Pixel* got, const Frame& want) {
  if (got == nullptr) return "no such frame";
  int count = 0, first = -1;
  for (int i = 0; i < kFrameWidth * kFrameHeight; ++i) {
    if (got[i] != want[static_cast<std::size_t>(i)]) {
      if (first < 0) first = i;
      ++count;
    }
  }
  if (count == 0) return "";
  char text[160];
  std::snprintf(text, sizeof text, "%d pixels differ; first at column %d row %d: %06X, want %06X",
                count, first % kFrameWidth, first / kFrameWidth, got[first],
                want[static_cast<std::size_t>(first)]);
  return text;
}
