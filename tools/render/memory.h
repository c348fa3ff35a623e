// What the machine can hold of a render: the memory one encoder needs at a video
// size, the memory free, and how many encoders at once fit in it.
#pragma once

#include <cstdint>

// Bytes one segment's processes take at their peak (its worker and its libx264
// encoder at veryfast), measured: about 64 MB plus 54 bytes a pixel and 14 more a
// pixel for every encoder thread, and 40 MB for the worker.
std::uint64_t memory_per_segment(int width, int height, int threads);

// Bytes free for the render: the system's available memory, or what the process's
// memory cgroup still allows when that is less. 0 when neither can be read.
std::uint64_t memory_available();

// The most segments at once, at most `wanted`, whose processes fit in `available`
// when their encoders share `cores` threads; at least 1. available 0: all of them.
int memory_segments_that_fit(int wanted, int cores, int width, int height, std::uint64_t available);

// The encoder threads each of `segments` encoders gets out of `cores`.
inline int memory_threads_each(int cores, int segments) {
  const int each = segments > 0 ? cores / segments : cores;
  return each > 1 ? each : 1;
}
