// What a show folder must allow besides holding the assets.
#pragma once

#include <string>

#include "base/rules.h"

// The eight assets a show needs, in the order an archive holds them.
inline constexpr auto& kShowAssetNames = kAssetNames;

// The file the show unpacks its audio library to, in the folder it runs in.
constexpr const char* kShowLibraryFile = kUnpackedLibraryFile;

// Why dir looks like the data/ folder of a show rather than a show folder ("" when it
// does not): it is called data and its parent holds stuff.dat or it holds assets
// itself, or it holds assets itself and neither stuff.dat nor data/. The words name
// what was found ("it holds lmvend.jpg, kobu.jpg").
std::string show_folder_data_like(const std::string& dir);

// The folder above dir, as a path to give on a command line ("pixelfjord" for
// "pixelfjord/data", "." for "data", ".." for ".").
std::string show_folder_above(const std::string& dir);

// Why no new file can be made in dir, as the system says it ("" when one can):
// tried with a file of a name of its own, made exclusively and removed at once.
std::string folder_cannot_create(const std::string& dir);

// Why the show could not unpack its audio library in dir ("" when it could): no new
// file can be made there (read-only, another user's), or what stands at sound.dll
// cannot be removed (a folder with files in it, another user's file in a folder with
// the sticky bit). Opens nothing there and leaves nothing behind.
std::string show_folder_unwritable(const std::string& dir);
