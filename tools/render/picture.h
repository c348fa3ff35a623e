// The picture on the show's screen as show-render sees it: the frame presented last,
// whose bytes stay in the surface until the next Lock, or black before the first one.
// It is converted (for the PNGs, for the encoder) only when something asks for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/virtual/virtual.h"

// The frame just presented becomes the picture.
void picture_present(const VirtualFrame& frame);
// False until the first present.
bool picture_shown();
// The picture as 32-bit pixels 0x00RRGGBB, frame-sized, rows pitch bytes apart: the
// surface itself when the show presents in that layout, else expanded once.
const std::uint8_t* picture_pixels(std::ptrdiff_t& pitch);
// The picture as the encoder takes it (yuv420p), converted once; black before the first
// present. A frame equal to the one converted before gives that picture again, untouched;
// otherwise the new one is made in spare (kYuvFrameBytes, not the picture given out last),
// or in a buffer of this module's when spare is null.
const std::uint8_t* picture_yuv(std::uint8_t* spare);

// Before the workers are forked: from now on this process compares every frame it is
// presented with the one before and marks the repeats in memory the workers share, so
// that a worker takes a repeated frame's picture without comparing it itself. False when
// the memory cannot be had (every worker then compares its own frames).
bool picture_share_repeats();
// In a worker right after its fork: it reads the marks instead of making them.
void picture_became_worker();

// Expands a presented frame of another layout than the 32-bit one (24- and 16-bit
// screens, or one smaller than the frame) into frame-sized pixels 0x00RRGGBB by its
// masks (bit replication for channels narrower than 8 bits).
void picture_expand(const VirtualFrame& frame, std::uint32_t* pixels);
