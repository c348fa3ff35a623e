#include "music/music.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "assets/archive.h"
#include "assets/file_kind.h"
#include "audio/entry_points.h"
#include "base/reason.h"
#include "base/rules.h"
#include "frame/frame.h"
#include "platform/files.h"
#include "platform/win32.h"

namespace {

constexpr const char* kLibraryFile = kUnpackedLibraryFile;

HMODULE library = nullptr;
// The file "sound.dll" made in this run, held until the close deletes it.
OwnFile* library_file = nullptr;
bool entry_points_bound = false;

AudioEntryPoints bass;

DWORD stream = 0;
// The library plays from this block, so it stays for the whole run.
void* tune = nullptr;
std::uint32_t tune_size = 0;
std::uint32_t last_position = 0;

// Writes the library's bytes out whole into a file made afresh for them: whatever
// stood at that name is removed, never written through. Anything short of all the
// bytes is a failed copy.
bool music_write_library(const void* bytes, std::uint32_t size) {
  library_file = file_create_own(kLibraryFile);
  if (!library_file) {
    reason_set("%s: %s", kLibraryFile, file_error());
    return false;
  }
  if (!file_write_own(library_file, bytes, size)) {
    reason_set("%s: cannot write: %s", kLibraryFile, file_error());
    return false;
  }
  return true;
}

// Names the asset in front of what load_asset recorded (no archive, not in it, ...).
void music_asset_failed(const char* name) {
  char why[1024];
  std::snprintf(why, sizeof why, "%s", reason_get());
  reason_set("%s: %s", name, why[0] != '\0' ? why : "cannot be read");
}

}  // namespace

int music_open() {
  // A tune block from an earlier open outlived its library (only tests open twice).
  if (tune && !library) {
    std::free(tune);
    tune = nullptr;
    tune_size = 0;
  }
  last_position = 0;

  std::uint32_t library_size = 0;
  void* library_bytes = load_asset(kLibraryAsset, &library_size);
  if (!library_bytes) {
    music_asset_failed(kLibraryAsset);
    return 0;
  }
  bool written = music_write_library(library_bytes, library_size);
  std::free(library_bytes);
  if (!written) return 0;

  // From the file just written, whatever may since stand at its name.
  library = file_load_own(library_file);
  if (!library) {
    reason_set("%s: %s", kLibraryFile, file_error());
    return 0;
  }

  const char* missing =
      audio_bind(bass, [](const char* name) { return GetProcAddress(library, name); });
  if (missing) {
    reason_set("%s lacks %s", kLibraryFile, missing);
    return 0;
  }
  entry_points_bound = true;

  if (!bass.BASS_Init(-1, 44100, 0, main_window)) {
    reason_set("no audio output device (%s)", kNoAudioHint);
    return 0;
  }
  if (!bass.BASS_Start()) {
    reason_set("the audio output does not start");
    return 0;
  }

  tune = load_asset(kTuneAsset, &tune_size);
  if (!tune) {
    tune_size = 0;
    music_asset_failed(kTuneAsset);
    return 0;
  }
  stream = bass.BASS_StreamCreateFile(TRUE, tune, 0, tune_size, 0);
  if (!stream) {
    // A sound of another kind under the tune's name is named for what it is.
    const char* kind = file_kind(static_cast<const unsigned char*>(tune), tune_size);
    if (kind && std::strcmp(kind, kMp3Kind) != 0) {
      reason_set("%s is %s, not an MP3 stream", kTuneAsset, kind);
    } else {
      reason_set("%s is not an MP3 stream", kTuneAsset);
    }
    return 0;
  }
  return 1;
}

std::uint32_t music_start() {
  DWORD length = bass.BASS_StreamGetLength(stream);
  bass.BASS_StreamPlay(stream, FALSE, 0);
  return length;
}

std::uint32_t music_position() {
  last_position = bass.BASS_ChannelGetPosition(stream);
  return last_position;
}

int music_is_playing() { return static_cast<int>(bass.BASS_ChannelIsActive(stream)); }

std::uint32_t music_last_position() { return last_position; }

void music_close() {
  if (entry_points_bound) bass.BASS_Free();
  if (library) FreeLibrary(library);
  // The load took the name away already; after a failed load it goes here, only
  // after the unload. A file that someone put at its name meanwhile stays.
  file_delete_own(library_file);
  library_file = nullptr;
  entry_points_bound = false;
  library = nullptr;
  bass = AudioEntryPoints{};
  stream = 0;
}
