// The MP4 made by ffmpeg: raw RGB frames through one pipe, 16-bit PCM through another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// True when an executable "ffmpeg" is on PATH.
bool video_ffmpeg_available();

// Starts ffmpeg writing path: 800x600 rgb24 frames at fps, PCM at rate with channels.
// False (with the reason in error) when it cannot be started.
bool video_open(const std::string& path, std::uint32_t fps, long rate, int channels,
                std::string& error);
bool video_write_frame(const std::uint8_t* rgb);  // 800*600*3 bytes
bool video_write_audio(const std::int16_t* samples, std::size_t count);  // interleaved values
// Ends both streams and waits for ffmpeg; false when it failed (error says how).
bool video_close(std::string& error);
// Stops ffmpeg without waiting for a finished file.
void video_abort();
