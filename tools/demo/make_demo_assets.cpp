// make-demo-assets: a complete show folder of our own making, loose and packed.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "demo.h"
#include "show_folder.h"
#include "stuffpack_archive.h"

#ifndef SHOW_AUDIO_LIBRARY_NAME
// Used when the build sets no name of its own. It has to be a string literal, because kHelp joins
// it to the text around it at compile time.
#define SHOW_AUDIO_LIBRARY_NAME "libshow_audio.so"
#endif

namespace {

// The starting value of --font. kHelp spells the same path out again, so a change here needs the
// same change there.
const char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

const char kHelp[] =
    "usage: make-demo-assets DIR [--force] [--audio-library PATH] [--font FONTFILE]\n"
    "\n"
    "Writes the demo asset set into DIR/data/ and packs the same eight assets into\n"
    "DIR/stuff.dat, so `show` started in DIR runs the demo show:\n"
    "  lmvend.jpg    800 x 344 background (plasma under copper bars)\n"
    "  kobu.jpg      128 x 128 first closing picture (a ball over a checker floor)\n"
    "  nax.jpg       128 x 128 second closing picture (a texture tunnel)\n"
    "  font.bmp      font image, 256 wide, DejaVu Sans Bold with 22-row lines\n"
    "  font.bmp.fan  its glyph rectangles\n"
    "  lmv26.txt     results of fictional compos, ended by [EOF]\n"
    "  lmvend.mp3    a 30-second chiptune synthesized here, encoded with LAME\n"
    "  bass.dll      a copy of the audio library built with the show\n"
    "\n"
    "  --audio-library PATH  the audio library to copy as bass.dll (default:\n"
    "                        " SHOW_AUDIO_LIBRARY_NAME " in this program's own folder)\n"
    "  --font FONTFILE       the font to render (default " "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf" ")\n"
    "  --force               replace the assets of a folder that already holds some\n"
    "                        (without it, such a folder is refused: it may be your show)\n"
    "                        The data/ folder of a show is refused even so: give the\n"
    "                        show folder, the one above it\n"
    "  --help                this text\n"
    "  --version             the program's version\n"
    "\n"
    "The same inputs give the same files. Exit status 0 on success, 1 on failure,\n"
    "2 on a usage error.\n";

// The show's files already in dir: stuff.dat and the assets in data/.
std::string existing_assets(const std::string& dir, const std::vector<const char*>& names) {
  // exists is called in its error_code form so that it does not throw; a path it cannot examine
  // counts as not there.
  std::error_code ec;
  std::string found;
  // Appends a path when it exists under dir, with a comma only between entries. With the archive
  // and one picture present the result reads like "stuff.dat, data/nax.jpg"; an empty result means
  // nothing was found, which is what main tests.
  auto note = [&](const std::string& path) {
    if (std::filesystem::exists(std::filesystem::path(dir) / path, ec)) found += (found.empty() ? "" : ", ") + path;
  };
  note(kArchiveName);
  for (const char* name : names) note(std::string(kDataFolder) + "/" + name);
  return found;
}

// The library is built and installed beside this program (build/bin, or the package's
// folder), so a moved build or an installed package copies its own library, never one
// from the folder it was built in. Empty when the program cannot name its own file.
std::string own_audio_library() {
  // readlink neither ends the path with a zero nor reports that it cut one short. A length equal
  // to the buffer size may therefore be a truncated path and counts as a failure; a shorter one is
  // used to trim the string.
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
  if (length <= 0 || static_cast<size_t>(length) >= self.size()) return "";
  self.resize(static_cast<size_t>(length));
  // For a program at /opt/demo/make-demo-assets and the default name this gives
  // /opt/demo/libshow_audio.so. Whether that file exists shows only when main reads it.
  return (std::filesystem::path(self).parent_path() / SHOW_AUDIO_LIBRARY_NAME).string();
}

// Returns the exit status of a failed run, so main can end with return fail(...). Usage errors
// print their own text and return 2 instead.
int fail(const std::string& message) {
  std::fprintf(stderr, "make-demo-assets: %s\n", message.c_str());
  return 1;
}

}  // namespace

// Works in three stages: check the arguments and the folder, make the assets in memory, then
// write. This function creates nothing in the folder until the last stage, so a library, font or
// encoder failure ends the run before that.
int main(int argc, char** argv) {
  descriptors_fill_standard();
  // An empty audio_library means that no path was given and the library beside the program is to
  // be used.
  std::string dir, audio_library, font = kFont;
  bool force = false;
  // Arguments are taken left to right, so --help or --version ends the run only if nothing before
  // it was a usage error. A repeated --font or --audio-library keeps the last path.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("make-demo-assets %s\n", SHOW_VERSION);
      return 0;
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--audio-library" || arg == "--font") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "make-demo-assets: %s needs a path\n(see make-demo-assets --help)\n", arg.c_str());
        return 2;
      }
      (arg == "--font" ? font : audio_library) = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "make-demo-assets: unknown option %s\n(see make-demo-assets --help)\n", arg.c_str());
      return 2;
    } else if (dir.empty()) {
      // A lone "-" also gets here as a folder name, since the option test above asks for more than
      // one character.
      dir = arg;
    } else {
      std::fprintf(stderr, "make-demo-assets: give one folder\n(see make-demo-assets --help)\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "make-demo-assets: no folder given\n(see make-demo-assets --help)\n");
    return 2;
  }

  // A show's data/ folder given for the show folder would get a data/ and a stuff.dat of
  // its own inside it; --force does not change that this is the wrong folder.
  if (const std::string why = show_folder_data_like(dir); !why.empty()) {
    return fail(dir + " looks like the data/ folder of a show (" + why + "); give the show folder: make-demo-assets " +
                show_folder_above(dir));
  }

  // Checked before anything is made, so a refused run changes nothing.
  const std::vector<const char*> names(std::begin(kAssetNames), std::end(kAssetNames));
  const std::string existing = existing_assets(dir, names);
  if (!force && !existing.empty()) {
    return fail(dir + " already holds a show (" + existing +
                "); give --force to replace it with the demo set, or choose a new folder");
  }

  std::string error;
  StuffBytes audio;
  // Noted before the default is filled in, because afterwards the two cases look the same. Only a
  // user who gave no path gets the hint about --audio-library with a read error.
  const bool own_library = audio_library.empty();
  if (own_library) audio_library = own_audio_library();
  if (audio_library.empty()) return fail("cannot find this program's own folder to take its audio library from; give --audio-library PATH");
  if (!stuffpack_read_file(audio_library, audio, error)) {
    return fail("the audio library: " + error + (own_library ? " (give --audio-library PATH)" : ""));
  }

  FontgenOptions font_options;
  font_options.size = 18;
  font_options.top = 0xFFFFFF;
  font_options.bottom = 0xFFD080;
  FontgenImage font_image;
  if (!fontgen_render(font, font_options, font_image, error)) return fail(error);

  std::string results;
  // Takes the rendered font as input, so it has to come after fontgen_render.
  if (!demo_results_text(font_image, results, error)) return fail(error);

  StuffBytes tune;
  if (!demo_encode_mp3(demo_tune_samples(), tune, error)) return fail(error);

  // In the order the show loads them.
  std::vector<StuffAsset> assets = {
      {kBackgroundAsset, demo_background_jpeg()},
      {kFirstClosingAsset, demo_sphere_jpeg()},
      {kSecondClosingAsset, demo_tunnel_jpeg()},
      {kFontImageAsset, fontgen_bmp_bytes(font_image, 24)},
      {kGlyphsAsset, fontgen_fan_bytes(font_image)},
      {kTextAsset, StuffBytes(results.begin(), results.end())},
      {kLibraryAsset, audio},
      {kTuneAsset, tune},
  };

  std::error_code ec;
  const std::string data = dir + "/" + kDataFolder;
  // A folder that is already there is not an error, which a --force run relies on. Missing
  // parents, dir included, are made too.
  std::filesystem::create_directories(data, ec);
  if (ec) return fail("cannot make \"" + data + "\": " + ec.message());
  // The loose files and the archive come from the same list, so both get the same names and bytes.
  // A failed write ends the run before the archive is touched.
  for (const StuffAsset& asset : assets) {
    if (!stuffpack_write_file(data + "/" + asset.name, asset.data, error)) return fail(error);
  }
  StuffBytes archive;
  // The test stops at the first failure, so no archive file is written when packing fails.
  if (!stuffpack_build(assets, archive, error) ||
      !stuffpack_write_file(dir + "/" + kArchiveName, archive, error)) {
    return fail(error);
  }
  std::printf("make-demo-assets: wrote %s/%s (%zu bytes) and the same %zu assets in %s/\n", dir.c_str(),
              kArchiveName, archive.size(), assets.size(), data.c_str());
  return 0;
}
