// What a file is, told from its first bytes, so that a file of the wrong kind (a PNG
// renamed .jpg, a WAV renamed .mp3) is named in words rather than by the decoder
// that refused it.
#pragma once

#include <cstddef>

// "a PNG image", "a WAV sound", ... for the kinds an organiser is likely to mix up,
// or null when the bytes match none of them. Two bytes are enough for most kinds.
const char* file_kind(const unsigned char* head, std::size_t size);

// The kind file_kind gives an MP3 it recognises (an ID3 tag or a frame header).
constexpr const char* kMp3Kind = "an MP3 sound";
