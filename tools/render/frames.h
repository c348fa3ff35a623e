// PNG frames written by a few worker threads, so that deflate does not hold up the show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Starts the workers writing into folder as NNNNNN.png; the buffers are taken here,
// once, for the whole run. False when no buffers or no worker could be had
// (frames_error says why).
bool frames_start(const std::string& folder);
// Queues a frame-sized picture of 32-bit pixels (0x00RRGGBB, rows pitch bytes apart;
// copied) as frame index; waits while every buffer is in use. False once a write has
// failed (frames_error says why).
bool frames_submit(std::uint32_t index, const std::uint8_t* pixels, std::ptrdiff_t pitch);
// Waits until every queued frame is written and stops the workers. False when a write failed.
bool frames_finish();
std::string frames_error();
