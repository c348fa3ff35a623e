// The MP4 made by ffmpeg: every segment of the video is its own H.264 stream (raw
// yuv420p frames through a pipe into MPEG-TS in a temporary folder), the sound track is
// encoded beside them (sound.h), and the parts are joined into the MP4 without encoding
// again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"

// An ffmpeg the render started: its process, or a copy that the launcher runs (launcher.h).
struct FfmpegRun {
  pid_t pid = -1;
  int channel = -1;
  bool running() const { return pid >= 0 || channel >= 0; }
};

struct VideoSettings {
  std::uint32_t fps = 60;
  int width = kFrameWidth, height = kFrameHeight;  // the video's size; the frame is scaled to fit
  bool smooth = false;            // scale with a smooth filter instead of nearest-neighbour
  int threads = 0;                // the encoder's threads, 0 for its own choice
};

// True when an executable "ffmpeg" is on PATH.
bool video_ffmpeg_available();
// Starts ffmpeg's launcher (launcher.h), whose start-up is done while the show starts up.
void video_launcher_start();

// Makes the temporary folder the parts go into. False with the reason in error.
bool video_prepare(std::string& error);

// Starts ffmpeg encoding segment k of the video. False (with the reason in error) when
// it cannot be started.
bool video_open_segment(int k, const VideoSettings& settings, std::string& error);
// One more video frame: the frame as a yuv420p picture (kYuvFrameBytes). A picture in
// a buffer from video_spare_picture goes into the pipe without a copy and must not change
// afterwards; it may be written again.
bool video_write_frame(const std::uint8_t* yuv);
// A picture buffer (kYuvFrameBytes) that no frame still in the encoder's pipe uses and
// that is not the one written last, for the next changed picture; null when none can be
// told free (or no segment is open): then the caller's own buffer is copied in.
std::uint8_t* video_spare_picture();
// Ends the segment's frames and waits for its encoder.
bool video_close_segment(std::string& error);
// Stops the segment's encoder without finishing its file.
void video_stop_segment();

// Where the sound track's AAC goes: an MP4 that video_join takes the audio from.
std::string video_sound_path();
// The temporary folder the parts go into (the sound track's pieces too).
std::string video_parts_folder();

// ffmpeg for another part of the render (the sound track): args after the program's
// name; its descriptor 3 reads from input_fd when that is given (-1 for none).
bool video_spawn_ffmpeg(const std::vector<std::string>& args, int input_fd, FfmpegRun& run, std::string& error);
// A pipe for such an input: read_end to give it, write_fd to feed it. False with the
// reason in error.
bool video_make_feed(int& read_end, int& write_fd, std::string& error);
// Waits for it: false with the reason (its status, or a signal) in error.
bool video_wait_ffmpeg(FfmpegRun& run, std::string& error);
// Ends it (SIGTERM) and waits; nothing when it is not running.
void video_stop_ffmpeg(FfmpegRun& run);
// In a forked worker: another process's ffmpeg, not to be waited for here.
void video_forget_ffmpeg(FfmpegRun& run);
// Writes all of data, false on a failed write (a reader gone).
bool video_write_all(int fd, const void* data, std::size_t size);

// Starts the join of the segments and the sound track into path: ffmpeg starts now and
// waits for the list of segments (video_join_end), so that its start-up is done while
// the last segments are still being encoded. sound_input and sound_options: how it
// reads the track, and what it does to it (sound_join_args). False with the reason.
bool video_join_begin(const std::string& path, const std::vector<std::string>& sound_input,
                      const std::vector<std::string>& sound_options, std::string& error);
// Once every segment and the sound track are complete: the joiner gets the segments
// (frames[k] video frames each; empty ones are left out) and is waited for. False when
// it failed (error says why).
bool video_join_end(std::uint32_t fps, const std::vector<std::uint64_t>& frames, std::string& error);

// The video frames and the length in seconds of an MP4, from its index (the moov box):
// the first video track's sample count and the movie's duration, to the microsecond.
// False with error when it cannot.
bool video_probe(const std::string& path, std::uint64_t& frames, double& seconds, std::string& error);

// Stops every encoder this process started and removes the temporary folder.
void video_abort();
// Removes the temporary folder and what is in it.
void video_remove_parts();
