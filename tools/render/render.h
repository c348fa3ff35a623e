// The renderer's side of the virtual backend: every presented frame goes to the
// PNG folder, the log and the video; the exit callback finishes them.
#pragma once

#include "options.h"
#include "platform/virtual/virtual.h"

// Prepares the outputs that can be checked before the show runs (the PNG folder,
// the log, ffmpeg on PATH) and becomes the show's observer. False after printing why.
bool render_begin(const RenderOptions& options);

// The frame sink, the lock hook and the exit callback handed to the virtual backend.
void render_frame(const VirtualFrame& frame, void* user);
void render_lock(void* user);
void render_exit(unsigned exit_code, void* user);
