// The MP4 made by ffmpeg: every segment of the video is its own H.264 stream (raw
// yuv420p frames through a pipe into MPEG-TS in a temporary folder), the sound track is
// encoded once beside them, and the parts are joined into the MP4 without encoding again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"

struct VideoSettings {
  std::uint32_t fps = 60;
  int width = kFrameWidth, height = kFrameHeight;  // the video's size; the frame is scaled to fit
  bool smooth = false;            // scale with a smooth filter instead of nearest-neighbour
  int threads = 0;                // the encoder's threads, 0 for its own choice
};

// True when executables "ffmpeg" and "ffprobe" are on PATH.
bool video_ffmpeg_available();

// Makes the temporary folder the parts go into. False with the reason in error.
bool video_prepare(std::string& error);

// Starts ffmpeg encoding segment k of the video. False (with the reason in error) when
// it cannot be started.
bool video_open_segment(int k, const VideoSettings& settings, std::string& error);
// One more video frame: the frame as a yuv420p picture (kYuvFrameBytes).
bool video_write_frame(const std::uint8_t* yuv);
// Ends the segment's frames and waits for its encoder.
bool video_close_segment(std::string& error);
// Stops the segment's encoder without finishing its file.
void video_stop_segment();

// Where the caller writes the sound track (a WAV file); video_encode_sound starts its
// AAC encoder, which video_join waits for.
std::string video_sound_path();
bool video_encode_sound(std::string& error);
// Stops a sound encoder still running (before the track is written again).
void video_stop_sound();

// The sound track streamed while the show plays instead: 16-bit PCM into the AAC
// encoder through a pipe, ended by video_end_sound; video_join waits for it.
bool video_open_sound(long rate, int channels, std::string& error);
bool video_write_sound(const std::int16_t* samples, std::size_t count);
void video_end_sound();
// In a forked process: the sound encoder is another process's; its pipe is closed
// and the encoder left alone.
void video_forget_sound();

// Joins the segments (frames[k] video frames each; empty ones are left out) and the
// sound into path. False when a step failed (error says which).
bool video_join(const std::string& path, std::uint32_t fps, const std::vector<std::uint64_t>& frames,
                std::string& error);

// The video frames and the length in seconds of an MP4, as ffprobe reads them from the
// file. False with error when it cannot.
bool video_probe(const std::string& path, std::uint64_t& frames, double& seconds, std::string& error);

// Stops every encoder this process started and removes the temporary folder.
void video_abort();
// Removes the temporary folder and what is in it.
void video_remove_parts();
