// The MP4 made by ffmpeg: raw yuv420p frames go through a pipe into an H.264 stream in a
// temporary folder; at the end the sound track is put beside it in the MP4.
#pragma once

#include <cstdint>
#include <string>

// True when an executable "ffmpeg" is on PATH.
bool video_ffmpeg_available();

// Starts ffmpeg encoding 800x600 frames at fps, black until a picture is set. False
// (with the reason in error) when it cannot be started.
bool video_open(std::uint32_t fps, std::string& error);
// The picture the next frames show: 800x600 8-bit RGB, converted here to what the
// encoder takes.
void video_set_picture(const std::uint8_t* rgb);
// One more video frame of the picture set last.
bool video_write_frame();

// Where the caller writes the sound track (a WAV file) before video_finish.
std::string video_sound_path();

// Ends the frames, waits for the encoder, and muxes the stream with the sound track
// into path as AAC. False when a step failed (error says which).
bool video_finish(const std::string& path, std::string& error);
// Stops ffmpeg without making the file.
void video_abort();
