// JPEG pictures, decoded with the system's libjpeg.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/types.h"

// Decodes the stream into a block of 0x00RRGGBB pixels (malloc), width pixels a row,
// and closes the stream on every path. Null when there is no stream (nothing read),
// when the picture is refused, memory is short or libjpeg gives up: the reason is
// recorded (reason_get), libjpeg's own words for a damaged file, led by what the file
// is when it is of another kind. The sizes given back are the header's; the block
// holds as many rows as jpeg_set_row_limit lets through.
Pixel* load_jpeg_picture(std::FILE* stream, std::int32_t* width_out, std::int32_t* height_out);

// Called with a picture's size as soon as its header is read, before its pixels are
// allocated; when it returns false the picture is refused (load_jpeg_picture gives
// null, with the reason the check recorded). Null: every size is taken.
using JpegSizeCheck = bool (*)(std::int32_t width, std::int32_t height);
void jpeg_set_size_check(JpegSizeCheck check);

// At most this many rows (from the top) are decoded and kept; the rest of the
// picture is neither decoded nor given memory. 0: all of them.
void jpeg_set_row_limit(std::int32_t rows);
