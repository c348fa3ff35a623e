// The video made in segments by workers forked from the main process as the show
// reaches each segment's first video frame: a worker carries on the show from there,
// encodes its segment and ends with it; the main process plays the show to its end
// once and makes the sound track meanwhile. They meet in a block
// of shared memory: progress, results, an abort flag.
#pragma once

#include <cstdint>
#include <string>

constexpr std::uint64_t kSegmentOpenEnd = ~std::uint64_t{0};

constexpr int kSegmentsMain = -1, kSegmentsFailed = -2;

// How many segments segments_start makes of that estimate.
int segments_plan(int jobs, std::uint64_t estimate, std::uint64_t min_frames);

// Splits the video's estimated frame count into at most `jobs` segments of at least
// min_frames each (the last one open-ended) in a block of shared memory, the first
// `first_less` frames shorter than an even share where it keeps min_frames, the others
// sharing the rest. False (error says why) when the memory cannot be had.
bool segments_start(int jobs, std::uint64_t estimate, std::uint64_t min_frames, std::uint64_t first_less,
                    std::string& error);
// The workers forked so far: those of segments 0 to this count - 1.
int segments_forked();
// Forks the worker of the next segment, at the moment the show reaches it, so that it
// inherits the show's state there and encodes from its first frame on. Returns the
// segment in the worker, kSegmentsMain in the main process, kSegmentsFailed when the
// fork failed (error says why).
int segments_fork(std::string& error);

// True once segments_start has run in this process tree.
bool segments_started();
int segments_count();
// Video frames [begin, end) of segment k; end is kSegmentOpenEnd for the last.
std::uint64_t segments_begin(int k);
std::uint64_t segments_end(int k);

// A segment's frames written so far (progress) and, at its end, its result.
void segments_report(int k, std::uint64_t frames);
void segments_finish(int k, std::uint64_t frames, bool ok, const std::string& why);
// Every segment's frames reported so far.
std::uint64_t segments_progress();
std::uint64_t segments_frames(int k);

// Set by the main process when the render fails; workers stop at their next frame.
void segments_abort();
bool segments_aborted();
// The first failure a worker reported, or empty.
std::string segments_failure();

// The main process waits for every worker, calling tick() about every 100 ms. False
// when a worker failed or ended abnormally (error says which).
bool segments_wait(void (*tick)(), std::string& error);
