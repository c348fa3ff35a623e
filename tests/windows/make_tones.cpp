// Writes the tone files that the Windows audio library is checked with under Wine
// (the same tones as the Linux library's tests) and prints, one line each, the file
// and what libmpg123 decodes from it: FILE FRAMES RATE CHANNELS.
//   make-windows-tones FOLDER
#include <cstdio>
#include <string>

#include "support/fixtures.h"
#include "support/mp3_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::fprintf(argc == 2 ? stdout : stderr, "usage: make-windows-tones FOLDER\n");
    return argc == 2 ? 0 : 2;
  }
  struct Tone {
    int rate, channels;
    std::uint32_t milliseconds;
  };
  const Tone tones[] = {{44100, 2, 3000}, {44100, 1, 1500}, {48000, 2, 1500}, {22050, 2, 1200}};
  for (const Tone& tone : tones) {
    Bytes mp3 = mp3_tone_ms(tone.milliseconds, tone.rate, tone.channels);
    Mp3Decoded decoded = mp3_decode(mp3);
    if (!decoded.ok) {
      std::fprintf(stderr, "make-windows-tones: the %d Hz tone does not decode\n", tone.rate);
      return 1;
    }
    std::string path = std::string(argv[1]) + "/tone-" + std::to_string(tone.rate) + "-" +
                       std::to_string(tone.channels) + ".mp3";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(mp3.data(), 1, mp3.size(), file) != mp3.size() ||
        std::fclose(file) != 0) {
      std::fprintf(stderr, "make-windows-tones: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s %llu %d %d\n", path.c_str(), static_cast<unsigned long long>(decoded.frames),
                decoded.rate, decoded.channels);
  }
  return 0;
}
