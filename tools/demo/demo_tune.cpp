#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "demo.h"

namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;
constexpr double kBpm = 128.0;
constexpr int kBars = 16;                                     // 16 bars at 128 BPM: 30 s
constexpr double kStep = 60.0 / kBpm / 4.0;                   // one sixteenth, seconds
constexpr int kSteps = kBars * 16;

double note_hz(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

double square(double phase, double duty) { return (phase - std::floor(phase)) < duty ? 1.0 : -1.0; }

double triangle(double phase) {
  double p = phase - std::floor(phase);
  return p < 0.5 ? 4.0 * p - 1.0 : 3.0 - 4.0 * p;
}

// A small deterministic noise source, so the tune is the same on every run.
struct Noise {
  std::uint32_t state = 0x2545F491u;
  double next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return (state / 4294967295.0) * 2.0 - 1.0;
  }
};

// Am, F, C, G: chord tones for the arpeggio and the bass root, one chord a bar.
const int kChords[4][3] = {{57, 60, 64}, {53, 57, 60}, {55, 60, 64}, {55, 59, 62}};
const int kRoots[4] = {33, 29, 36, 31};

// The lead over four bars, one entry per sixteenth: a MIDI note, 0 = hold, -1 = rest.
const int kLead[64] = {
    76, 0, 0, 0, 74, 0, 72, 0, 71, 0, 72, 0, 74, 0, 0, 0,   //
    72, 0, 0, 0, 69, 0, 0, 0, 72, 0, 74, 0, 76, 0, 0, -1,   //
    79, 0, 0, 0, 76, 0, 74, 0, 72, 0, 0, 0, 71, 0, 72, 0,   //
    74, 0, 0, 0, 71, 0, 0, 0, 67, 0, 69, 0, 71, 0, -1, -1,  //
};

}  // namespace

std::vector<std::int16_t> demo_tune_samples() {
  const int total = static_cast<int>(kSteps * kStep * kRate);
  std::vector<std::int16_t> out(static_cast<std::size_t>(total) * 2);
  Noise noise;
  double arp_phase = 0, bass_phase = 0, lead_phase = 0, kick_phase = 0;
  double hat_last = 0;
  int lead_note = -1;
  double lead_start = 0;
  for (int i = 0; i < total; ++i) {
    double t = static_cast<double>(i) / kRate;
    int step = std::min(kSteps - 1, static_cast<int>(t / kStep));
    double in_step = t - step * kStep;  // seconds since the step began
    int bar = step / 16;
    int chord = bar % 4;
    int sixteenth = step % 16;

    // Arpeggio: the chord's tones an octave up, a new tone every 1/32 note.
    int arp_index = static_cast<int>(t / (kStep / 2.0)) % 4;
    int arp_note = arp_index == 3 ? kChords[chord][0] + 12 : kChords[chord][arp_index];
    arp_phase += note_hz(arp_note + 12) / kRate;
    double arp = square(arp_phase, 0.25) * 0.10 * std::exp(-in_step * 9.0);

    // Bass: a triangle on the root, eighth notes, the off-beat an octave up.
    int bass_note = kRoots[chord] + ((sixteenth / 2) % 2 ? 12 : 0);
    bass_phase += note_hz(bass_note + 12) / kRate;
    double eighth_time = t - (step / 2) * 2 * kStep;
    double bass = triangle(bass_phase) * 0.30 * std::exp(-eighth_time * 5.0);

    // Lead: a square melody in bars 4 to 13.
    double lead = 0;
    if (bar >= 4 && bar < 14) {
      int code = kLead[(step - 64) % 64];
      if (in_step * kRate < 1.0 && code != 0) {
        lead_note = code;
        lead_start = t;
      }
      if (lead_note > 0) {
        double vibrato = 1.0 + 0.004 * std::sin(2 * kPi * 6.0 * (t - lead_start));
        lead_phase += note_hz(lead_note) * vibrato / kRate;
        double env = std::min(1.0, (t - lead_start) * 200.0) * (0.6 + 0.4 * std::exp(-(t - lead_start) * 4.0));
        lead = square(lead_phase, 0.5) * 0.09 * env;
      }
    } else {
      lead_note = -1;
    }

    // The beat, from bar 2 on: kick on every beat, snare on 2 and 4, hats between.
    double drums = 0;
    if (bar >= 2) {
      if (sixteenth % 4 == 0 || (sixteenth == 14 && bar % 4 == 3)) {
        if (in_step * kRate < 1.0) kick_phase = 0;
        double f = 45.0 + 110.0 * std::exp(-in_step * 30.0);
        kick_phase += f / kRate;
        drums += std::sin(2 * kPi * kick_phase) * 0.55 * std::exp(-in_step * 18.0);
      }
      double n = noise.next();
      if (sixteenth == 4 || sixteenth == 12) {
        drums += (n * 0.6 + 0.4 * std::sin(2 * kPi * 185.0 * in_step)) * 0.30 * std::exp(-in_step * 18.0);
      }
      if (sixteenth % 2 == 0) {
        double high = n - hat_last;  // a crude high pass makes the noise a hat
        drums += high * (sixteenth % 4 == 2 ? 0.08 : 0.04) * std::exp(-in_step * 60.0);
      }
      hat_last = n;
    }

    // Fade in over the first half second and out over the last bar.
    double end = kSteps * kStep;
    double master = std::min(1.0, t / 0.5) * std::min(1.0, (end - t) / (16 * kStep));
    double left = (arp * 1.0 + lead * 0.6 + bass + drums) * master;
    double right = (arp * 0.6 + lead * 1.0 + bass + drums) * master;
    auto to16 = [](double v) {
      v = std::tanh(v * 1.1);  // soft clip
      return static_cast<std::int16_t>(std::lround(v * 30000.0));
    };
    out[2 * static_cast<std::size_t>(i)] = to16(left);
    out[2 * static_cast<std::size_t>(i) + 1] = to16(right);
  }
  return out;
}

bool demo_encode_mp3(const std::vector<std::int16_t>& samples, DemoBytes& mp3, std::string& error) {
  lame_global_flags* gfp = lame_init();
  if (!gfp) {
    error = "cannot start the MP3 encoder";
    return false;
  }
  lame_set_in_samplerate(gfp, kRate);
  lame_set_out_samplerate(gfp, kRate);
  lame_set_num_channels(gfp, 2);
  lame_set_mode(gfp, JOINT_STEREO);
  lame_set_brate(gfp, 128);
  lame_set_quality(gfp, 5);
  lame_set_bWriteVbrTag(gfp, 1);
  if (lame_init_params(gfp) < 0) {
    lame_close(gfp);
    error = "the MP3 encoder refuses its settings";
    return false;
  }
  mp3.clear();
  const int chunk = 8192;  // sample frames per call
  std::vector<unsigned char> buffer(static_cast<std::size_t>(chunk * 5 / 4 + 7200));
  const int frames = static_cast<int>(samples.size() / 2);
  for (int at = 0; at < frames; at += chunk) {
    int n = std::min(chunk, frames - at);
    int written = lame_encode_buffer_interleaved(gfp, const_cast<short*>(samples.data() + 2 * at), n,
                                                 buffer.data(), static_cast<int>(buffer.size()));
    if (written < 0) {
      lame_close(gfp);
      error = "the MP3 encoder failed (" + std::to_string(written) + ")";
      return false;
    }
    mp3.insert(mp3.end(), buffer.begin(), buffer.begin() + written);
  }
  int written = lame_encode_flush(gfp, buffer.data(), static_cast<int>(buffer.size()));
  if (written < 0) {
    lame_close(gfp);
    error = "the MP3 encoder failed to finish";
    return false;
  }
  mp3.insert(mp3.end(), buffer.begin(), buffer.begin() + written);
  // The first frame was written as a placeholder; fill in the real Info tag (frame
  // count, encoder delay), so decoders report the exact length.
  std::vector<unsigned char> tag(8192);
  std::size_t tag_size = lame_get_lametag_frame(gfp, tag.data(), tag.size());
  if (tag_size > 0 && tag_size <= mp3.size()) std::memcpy(mp3.data(), tag.data(), tag_size);
  lame_close(gfp);
  return true;
}
