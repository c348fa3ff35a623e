// The renderer's side of the virtual backend: every presented frame goes to the
// PNG folder, the log and the video; the exit callback finishes them.
#pragma once

#include "options.h"
#include "platform/virtual/virtual.h"

// Prepares the outputs that can be checked before the show runs (the PNG folder,
// the log, ffmpeg on PATH). False after printing why.
bool render_begin(const RenderOptions& options);

// The frame sink and the exit callback handed to the virtual backend.
void render_frame(const VirtualFrame& frame, void* user);
void render_exit(unsigned exit_code, void* user);

// Expands one presented frame into 800x600 8-bit RGB by its masks (bit replication
// for channels narrower than 8 bits).
void render_expand(const VirtualFrame& frame, std::uint8_t* rgb);
