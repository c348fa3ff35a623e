// JPEG pictures, decoded with the system's libjpeg.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/types.h"

// Decodes the stream into a block of 0x00RRGGBB pixels (malloc) and closes the
// stream; null when there is no stream or no memory. A fatal decoding error ends
// the process through jpeg_fatal_hook.
Pixel* load_jpeg_picture(std::FILE* stream, std::int32_t* width_out, std::int32_t* height_out);

// Runs the shutdown (the ExitHook), then ends the process with status 1.
[[noreturn]] void jpeg_fatal_hook();

// The asset name that a fatal decoding error names on stderr; set it before
// load_jpeg_picture (null or "" for none).
void jpeg_set_asset_name(const char* name);

// Called with a picture's size as soon as its header is read, before its pixels are
// allocated; when it returns false the picture is refused (load_jpeg_picture gives
// null, with the reason the check recorded). Null: every size is taken.
using JpegSizeCheck = bool (*)(std::int32_t width, std::int32_t height);
void jpeg_set_size_check(JpegSizeCheck check);
