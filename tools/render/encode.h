// The video of one render: the main process plays the show and makes the sound track;
// with more than one job, a worker forked as the show reaches each segment encodes
// that segment of the video's frames (segments.h), and the main process joins them.
// Without workers the main process encodes the one segment itself.
#pragma once

#include <cstdint>
#include <string>

struct EncodeSetup {
  std::uint32_t fps = 60;
  int width = 0, height = 0;       // 0: the frame's own size
  bool smooth = false;
  int jobs = 1;                    // segments encoded at once, at most
  int cores = 1;                   // shared among the encoders' threads
  bool cores_given = false;        // even a single encoder keeps to them (else its own choice)
  std::uint64_t estimate = 0;      // the video's frames, as far as known in advance
  bool mark_repeats = true;        // the main process sees every frame and marks the repeats for the workers
  int sound_pieces = 0;            // the sound track's pieces encoded at once, 0 for the render's choice
  void (*became_worker)() = nullptr;  // called in a worker right after its fork
};

// Prepares the parts' folder, plans the segments (jobs > 1; fewer, saying so on
// stderr, when the memory free cannot hold that many encoders at the video's size)
// and starts the sound track. False with the reason in error.
bool encode_start(const EncodeSetup& setup, std::string& error);
bool encode_on();
// True in a worker process.
bool encode_worker();

// The clock has passed `due` video frames: those of this process's segment show the
// picture on the screen; the workers of segments that begin before it are forked
// (a new worker returns from here as that worker). False with the reason when an
// encoder or a fork failed.
bool encode_advance(std::uint64_t due, std::string& error);
// This process's segment is complete (or the show ended): its encoder finishes; a
// worker's process ends here.
bool encode_close(std::string& error);
bool encode_closed();
// A worker's process ends with its segment: the encoder finished (or stopped when not
// ok) and the result left for the main process.
[[noreturn]] void encode_worker_end(bool ok, const std::string& why);

// The video frames the clock has passed, and those encoded so far (for the progress).
std::uint64_t encode_frames();
std::uint64_t encode_done();

// In the main process, after the show: the sound track up to the last video frame,
// every worker waited for (tick about every 100 ms), the sound's pieces joined, the
// parts joined into path.
bool encode_finish(const std::string& path, void (*tick)(), std::string& error);
// Stops the workers and the encoders and removes the parts.
void encode_abort();
