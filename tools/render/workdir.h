// A show folder the show cannot write its unpacked audio library to (read-only,
// another user's) is rendered from a temporary working folder instead: it links to
// the folder's stuff.dat and data/, so the show finds the same assets.
#pragma once

#include <string>

#include "options.h"

// Moves into a working folder when the current one cannot hold sound.dll, after
// making the relative output paths in options (and TMPDIR) absolute. False with
// why when neither folder will do.
bool workdir_prepare(RenderOptions& options, std::string& error);

// Removes the working folder, if one was made. Safe to call more than once.
void workdir_remove();
