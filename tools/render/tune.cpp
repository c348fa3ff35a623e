/*
 * Reads one tune at a time through a single reader shared by tune_open, tune_read and tune_close,
 * with no lock of its own. Measuring and computing positions work without that reader.
 */
#include "tune.h"

#include <algorithm>

#include "audio/decode.h"

namespace {

DecodeReader reader;
bool reading = false;

}  // namespace

bool tune_open(const void* bytes, std::size_t size, TuneInfo& info) {
  // Ends an earlier tune first, as there is just one reader.
  tune_close();
  info = TuneInfo{};
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  DecodeScan scan;
  if (!data || !decode_scan(data, size, scan)) return false;
  if (!decode_reader_open(reader, data, size, scan.rate, scan.channels, scan.frames)) return false;
  reading = true;
  info.rate = scan.rate;
  info.channels = scan.channels;
  info.frames = scan.frames;
  return true;
}

std::size_t tune_read(std::int16_t* out, std::size_t frames) {
  if (!reading) return 0;
  // The reader counts in bytes, so frames are converted on the way in and back; `out` needs room
  // for frames times channels samples.
  std::size_t bytes = decode_reader_read(reader, reinterpret_cast<unsigned char*>(out),
                                         frames * reader.frame_bytes);
  return bytes / reader.frame_bytes;
}

void tune_close() {
  // The flag makes a repeated close, or one before any open, do nothing.
  if (reading) decode_reader_close(reader);
  reading = false;
}

bool tune_measure(const void* bytes, std::size_t size, TuneInfo& info) {
  info = TuneInfo{};
  DecodeScan scan;
  if (!bytes || !decode_scan(static_cast<const std::uint8_t*>(bytes), size, scan)) return false;
  info.rate = scan.rate;
  info.channels = scan.channels;
  info.frames = scan.frames;
  return true;
}

std::uint32_t tune_position_after(const TuneInfo& info, std::uint32_t elapsed) {
  // Whole sample frames of the time elapsed, up to the tune's end, in 16-bit samples.
  const std::uint64_t frames = std::min<std::uint64_t>(
      info.frames, static_cast<std::uint64_t>(elapsed) * static_cast<std::uint64_t>(info.rate) / 1000u);
  // At 44100 Hz in stereo, 1500 ms are 66150 frames, or 264600 bytes. The product above is taken
  // in 64 bits because 32 would overflow after about 97 s at that rate.
  return static_cast<std::uint32_t>(frames * static_cast<std::uint64_t>(info.channels) * 2u);
}
