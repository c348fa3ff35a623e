// The rules a show's assets must keep, each written down once: their names, the
// sizes of the pictures, what the font and the results text may hold. The show's
// start-up, the pixel kernels, `stuffpack check`, `stuffpack text`, make-demo-assets
// and fontgen all take them from here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"

// The eight assets, in the order a show folder lists them.
inline constexpr const char* kBackgroundAsset = "lmvend.jpg";
inline constexpr const char* kFirstClosingAsset = "kobu.jpg";
inline constexpr const char* kSecondClosingAsset = "nax.jpg";
inline constexpr const char* kFontImageAsset = "font.bmp";
inline constexpr const char* kGlyphsAsset = "font.bmp.fan";
inline constexpr const char* kTextAsset = "lmv26.txt";
inline constexpr const char* kTuneAsset = "lmvend.mp3";
inline constexpr const char* kLibraryAsset = "bass.dll";
inline constexpr const char* kAssetNames[] = {kBackgroundAsset, kFirstClosingAsset,
                                              kSecondClosingAsset, kFontImageAsset,
                                              kGlyphsAsset, kTextAsset, kTuneAsset,
                                              kLibraryAsset};
inline constexpr std::size_t kAssetCount = sizeof kAssetNames / sizeof kAssetNames[0];

// Where the show finds them, in the folder it runs in: the archive, and the folder the
// assets lie in loose.
inline constexpr const char* kArchiveName = "stuff.dat";
inline constexpr const char* kDataFolder = "data";
// The file the show unpacks the audio library to beside them while it runs.
inline constexpr const char* kUnpackedLibraryFile = "sound.dll";

// Where an asset may come from. The pictures, the glyph rectangles and the text are
// read as streams: from stuff.dat, or from data/ when the archive lacks them. The tune
// and the audio library are read whole: from stuff.dat, and from data/ only when there
// is no stuff.dat at all. The show's lookup (open_asset, load_asset) and stuffpack
// check both follow this; names compare as the archive compares them (ASCII case).
bool rules_asset_falls_back(const char* name);

// Pictures. The background fills the band (800 wide, at least its 344 rows); the
// closing pictures are 128 x 128 tiles; the font image is exactly 256 wide and as
// tall as its lowest glyph needs.
constexpr int kTileSize = 128;
constexpr int kFontWidth = 256;

// Glyphs: one rectangle for each code from 32 to 127 (code c is entry c - 32).
// Every other code has none and is skipped when drawn.
constexpr int kFirstGlyphCode = 32;
constexpr int kLastGlyphCode = 127;
constexpr int kGlyphCount = kLastGlyphCode - kFirstGlyphCode + 1;
constexpr bool rules_has_glyph(unsigned char code) {
  return code >= kFirstGlyphCode && code <= kLastGlyphCode;
}

// The line height (the height of the glyph of 'A') is the distance between lines;
// the scroll divides by it and clears bands of that many rows above and below the band.
constexpr std::int32_t kMinLineHeight = 1;
constexpr std::int32_t kMaxLineHeight = 128;

// The results text: at most 1000 lines of at most 58 characters, each kept in a
// 60-byte slot (the reader takes up to 59 bytes and drops the last one).
constexpr int kResultsMaxLines = 1000;
constexpr int kResultsSlot = 60;
constexpr int kResultsLineChars = kResultsSlot - 2;

// The strip the scroll restores every frame: columns 192 to 607 of the band. A line,
// centred on column 400, stays inside it while it is at most 416 pixels wide.
constexpr int kStripLeft = 192;
constexpr int kStripWidth = 416;
constexpr bool rules_line_fits_strip(std::int32_t width) { return width <= kStripWidth; }

// The closing: each picture in its corner with its message, centred on column 400
// at a fixed row. The message is drawn after its picture, so a message wider than
// the gap beside the picture is drawn over it, and one wider than the frame is cut.
struct ClosingMessage {
  const char* text;
  std::int32_t top;          // the row the message's glyphs start at
  std::int32_t tile_left;    // where its picture lies (kTileSize square)
  std::int32_t tile_top;
  const char* picture;       // the picture's asset
};
inline constexpr ClosingMessage kFirstClosingMessage = {"Com? Tutt'acca' sta'?", 10, 0, 0,
                                                        kFirstClosingAsset};
inline constexpr ClosingMessage kSecondClosingMessage = {"GGia'... Premi ESC, va' ...", 482,
                                                         kFrameWidth - kTileSize,
                                                         kFrameHeight - kTileSize,
                                                         kSecondClosingAsset};
inline constexpr const ClosingMessage* kClosingMessages[] = {&kFirstClosingMessage,
                                                             &kSecondClosingMessage};
inline constexpr std::int32_t kClosingCentre = kFrameWidth / 2;

// The timeline's fixed stretches, in milliseconds of the tick: the fade-in of the
// background, the pause after the tune, and the wait between the two closing pictures.
// The scroll lasts as long as the tune.
constexpr std::uint32_t kFadeInMs = 3000;
constexpr std::uint32_t kPauseMs = 5000;
constexpr std::uint32_t kBetweenClosingMs = 3000;
// The show's length from its first frame to the last closing picture.
constexpr std::uint64_t rules_show_length_ms(std::uint64_t tune_ms) {
  return kFadeInMs + tune_ms + kPauseMs + kBetweenClosingMs;
}

// The checks the start-up makes. Each gives null when the asset keeps the rule,
// else the reason, which it also records with reason_set.

// A picture's size, against what the asset named must measure (a name without a
// size rule passes).
const char* rules_check_picture(const char* asset, std::int32_t width, std::int32_t height);
// How many rows of the picture, from the top, the show draws from (the background's
// band, the closing tiles); the rest need not be decoded. 0: all (the font image).
std::int32_t rules_picture_rows_shown(const char* asset);
// One glyph's rectangle: inside the font image, or empty (an empty one draws nothing).
const char* rules_check_glyph(int code, const GlyphRect& glyph, std::int32_t font_width,
                              std::int32_t font_rows);
// All 96, stopping at the first that does not fit.
const char* rules_check_glyphs(const GlyphRect* glyphs, std::int32_t font_width,
                               std::int32_t font_rows);
const char* rules_check_line_height(std::int32_t height);

// Not a start-up check (the show draws it all the same): whether a closing message in
// the font of these glyphs fits the frame and keeps clear of its picture. True when it
// does; else false, with what goes wrong in why.
bool rules_closing_message_fits(const ClosingMessage& message, const GlyphRect* glyphs, char* why,
                                std::size_t why_size);
