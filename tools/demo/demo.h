// The pieces of the demo asset set: pictures, results text and tune, all made here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fontgen_render.h"

using DemoBytes = std::vector<std::uint8_t>;

// JPEG files (libjpeg, quality 90) of the procedural pictures.
DemoBytes demo_background_jpeg();  // the band's size: plasma under copper bars
DemoBytes demo_sphere_jpeg();      // a closing tile: a shaded ball over a checker floor
DemoBytes demo_tunnel_jpeg();      // a closing tile: a texture tunnel

// Encodes width x height pixels 0x00RRGGBB as a baseline JPEG.
DemoBytes demo_encode_jpeg(const std::vector<std::uint32_t>& pixels, int width, int height, int quality);

// The results text: compos, ranks, entries, groups and points, ended by "[EOF]"
// and LF. False with a reason when a line would not fit the text strip.
bool demo_results_text(const FontgenImage& font, std::string& text, std::string& error);

// About 30 s of chiptune at 44100 Hz, stereo, 16 bits, interleaved.
std::vector<std::int16_t> demo_tune_samples();
// The samples as an MP3 (libmp3lame, 128 kbit/s). False with a reason on failure.
bool demo_encode_mp3(const std::vector<std::int16_t>& samples, DemoBytes& mp3, std::string& error);
