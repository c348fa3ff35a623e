#include "sound.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "assets/archive.h"
#include "base/rules.h"
#include "tune.h"
#include "video.h"

namespace {

constexpr std::uint64_t kAacFrame = 1024;
constexpr std::uint64_t kOpen = ~std::uint64_t{0};
// A piece's encoder starts this far before the piece, so that its rate control and
// psychoacoustic model have settled on the music by the piece's first packet...
constexpr std::uint64_t kPreRoll = 256 * kAacFrame;
// ... and runs this far past its end: it looks a frame ahead to choose its windows,
// and the last packet kept overlaps the next piece's first.
constexpr std::uint64_t kPostRoll = 2 * kAacFrame;
constexpr int kMaxPieces = 256;
constexpr const char* kBitrate = "192k";

struct Piece {
  std::uint64_t begin = 0;  // the piece's first sample frame, on an AAC frame
  std::uint64_t end = kOpen;  // the next piece's begin; open for the last piece
  int fd = -1;              // its input: a file, or for the last piece the encoder's pipe
  FfmpegRun encoder;        // its encoder
  bool encoding = false;    // the encoder was started
  std::uint64_t from() const { return begin > kPreRoll ? begin - kPreRoll : 0; }
  std::uint64_t to() const { return end == kOpen ? kOpen : end + kPostRoll; }
};

TuneInfo tune;
void* tune_bytes = nullptr;  // the MP3, read as the track passes it
bool started = false;
bool tune_known = false;
std::uint64_t tune_begin = 0;  // the sample frame the tune starts at
std::uint64_t written = 0;     // sample frames, by the feeder
// Fixed once started (a forked worker closes the descriptors without the lock); the
// feeder starts the encoders of the file pieces, the main process those left after it.
std::vector<Piece> pieces;
// The last piece's pipe, until its encoder has it: the feeder starts that encoder, so
// that the show's first frame does not wait for the launcher's start-up.
int last_input = -1;

// The feeder thread writes the track into the pieces' inputs, so that the show (and
// the forks of the segments' workers) never waits for an AAC encoder: the show only
// raises the target. The tune's start and the target are shared under the lock.
std::thread feeder;
std::mutex lock;
std::condition_variable changed;
std::uint64_t target = 0;
bool ending = false;
std::atomic<bool> abandoned{false};
bool feed_failed = false;
std::string failure;  // why, once feed_failed

void feed();

void load_tune(TuneInfo& into) {
  std::uint32_t size = 0;
  tune_bytes = load_asset(kTuneAsset, &size);
  if (!tune_bytes || !tune_open(tune_bytes, size, into)) {
    // The show played it, so this should not happen; a silent track keeps the video.
    into = TuneInfo{};
    into.rate = 44100;
    into.channels = 2;
  }
}

std::string piece_path(std::size_t k, const char* extension) {
  char name[40];
  std::snprintf(name, sizeof name, "/sound-%03zu.%s", k, extension);
  return video_parts_folder() + name;
}

bool single() { return pieces.size() == 1; }

// The encoder of piece k, reading `input`: AAC packets in ADTS for the join, or for a
// track of one piece the MP4 itself.
std::vector<std::string> encoder_args(std::size_t k, const std::string& input) {
  std::vector<std::string> args = {"-f", "s16le", "-ar", std::to_string(tune.rate), "-ac",
                                   std::to_string(tune.channels), "-i", input, "-c:a", "aac", "-b:a", kBitrate};
  if (single()) {
    args.insert(args.end(), {"-f", "mp4", video_sound_path()});
  } else {
    args.insert(args.end(), {"-f", "adts", piece_path(k, "aac")});
  }
  return args;
}

// Equal pieces of the estimated track on AAC frames, each at least a frame long.
void plan_pieces(std::uint64_t estimate, int count) {
  count = std::clamp(count, 1, kMaxPieces);
  while (count > 1 && estimate / static_cast<std::uint64_t>(count) < kAacFrame) --count;
  pieces.assign(static_cast<std::size_t>(count), Piece{});
  for (int k = 1; k < count; ++k) {
    const std::uint64_t begin = estimate * static_cast<std::uint64_t>(k) / static_cast<std::uint64_t>(count);
    pieces[static_cast<std::size_t>(k)].begin = begin / kAacFrame * kAacFrame;
    pieces[static_cast<std::size_t>(k) - 1].end = pieces[static_cast<std::size_t>(k)].begin;
  }
}

void close_inputs() {
  if (last_input >= 0) close(last_input);
  last_input = -1;
  for (Piece& piece : pieces) {
    if (piece.fd >= 0) close(piece.fd);
    piece.fd = -1;
  }
}

void stop_encoders() {
  for (Piece& piece : pieces) video_stop_ffmpeg(piece.encoder);
}

bool open_inputs(std::string& error) {
  for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
    const std::string path = piece_path(k, "pcm");
    pieces[k].fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (pieces[k].fd < 0) {
      error = "cannot write the sound track to " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  Piece& last = pieces.back();
  if (!video_make_feed(last_input, last.fd, error)) return false;
  last.encoding = true;
  // The show goes on ahead of the encoder (and reaches the later segments sooner)
  // while the pipe holds the track.
  fcntl(last.fd, F_SETPIPE_SZ, 1 << 20);
  return true;
}

}  // namespace

bool sound_start(std::uint64_t estimate_ms, int cores, int count, std::string& error) {
  load_tune(tune);
  const std::uint64_t rate = static_cast<std::uint64_t>(tune.rate);
  const std::uint64_t estimate = estimate_ms * rate / 1000;
  if (count <= 0) {
    count = static_cast<int>(std::min<std::uint64_t>(estimate / (kSoundPieceSeconds * rate), kMaxPieces));
    count = std::clamp(count, 1, std::max(1, cores));
  }
  plan_pieces(estimate, count);
  if (!open_inputs(error)) {
    close_inputs();
    stop_encoders();
    return false;
  }
  try {
    feeder = std::thread(feed);
  } catch (const std::system_error& e) {
    error = std::string("out of memory (no thread for the sound track: ") + e.what() + ")";
    close_inputs();
    stop_encoders();
    return false;
  }
  started = true;
  return true;
}

bool sound_started() { return started; }

void sound_forget() {
  // Forked: the feeder thread is not in this process, and nothing of its state (its
  // lock least of all) is touched from here on; the process ends with _exit. The
  // encoders are the main process's children.
  started = false;
  if (last_input >= 0) close(last_input);
  last_input = -1;
  for (Piece& piece : pieces) {
    if (piece.fd >= 0) close(piece.fd);
    piece.fd = -1;
    video_forget_ffmpeg(piece.encoder);
  }
}

void sound_tune_started(std::uint32_t elapsed_ms) {
  if (!started) return;
  std::lock_guard<std::mutex> guard(lock);
  tune_known = true;
  tune_begin = static_cast<std::uint64_t>(elapsed_ms) * static_cast<std::uint64_t>(tune.rate) / 1000;
}

bool sound_tune_known() {
  if (!started) return false;
  std::lock_guard<std::mutex> guard(lock);
  return tune_known;
}

long sound_rate() { return tune.rate; }

namespace {

// In the feeder: the failure's reason, kept for the main process.
void record_failure(const std::string& why) {
  std::lock_guard<std::mutex> guard(lock);
  if (!feed_failed) failure = why;
  feed_failed = true;
}

// Sample frames [at, at + count) of the track into the inputs of the pieces they
// belong to; a piece whose file is then complete has its encoder started.
bool write_pieces(const std::int16_t* data, std::uint64_t at, std::uint64_t count) {
  const std::uint64_t channels = static_cast<std::uint64_t>(tune.channels);
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    Piece& piece = pieces[k];
    const std::uint64_t from = std::max(at, piece.from()), to = std::min(at + count, piece.to());
    if (from >= to) continue;
    const bool pipe = k + 1 == pieces.size();
    if (!video_write_all(piece.fd, data + (from - at) * channels, (to - from) * channels * sizeof *data)) {
      record_failure(pipe ? "the sound encoder stopped taking samples"
                          : "cannot write the sound track to " + piece_path(k, "pcm") + ": " + std::strerror(errno));
      return false;
    }
    if (!pipe && to == piece.to() && !piece.encoding) {
      std::string error;
      if (!video_spawn_ffmpeg(encoder_args(k, piece_path(k, "pcm")), -1, piece.encoder, error)) {
        record_failure(error);
        return false;
      }
      piece.encoding = true;
    }
  }
  return true;
}

// Sample frames [written, upto) of the track, with the tune from `begin` (when known).
bool write_track(std::uint64_t upto, bool known, std::uint64_t tune_start) {
  const std::uint64_t channels = static_cast<std::uint64_t>(tune.channels);
  static const std::vector<std::int16_t> silence(4096 * 8, 0);
  const std::uint64_t quiet_frames = silence.size() / channels;
  const std::uint64_t begin = known ? tune_start : ~std::uint64_t{0};
  const std::uint64_t end = known ? begin + tune.frames : begin;
  static std::vector<std::int16_t> piece(silence.size());
  while (written < upto) {
    if (abandoned.load()) return false;
    std::uint64_t count;
    const std::int16_t* data;
    if (written < begin || written >= end) {
      count = std::min(upto, written < begin ? begin : upto) - written;
      count = std::min(count, quiet_frames);
      data = silence.data();
    } else {
      count = std::min(std::min(upto, end) - written, quiet_frames);
      std::size_t got = tune_read(piece.data(), static_cast<std::size_t>(count));
      // A tune that stops decoding early keeps its length in silence.
      std::fill(piece.begin() + static_cast<std::ptrdiff_t>(got * channels),
                piece.begin() + static_cast<std::ptrdiff_t>(count * channels), std::int16_t{0});
      data = piece.data();
    }
    if (!write_pieces(data, written, count)) return false;
    written += count;
  }
  return true;
}

void feed() {
  std::string error;
  const bool encoding = video_spawn_ffmpeg(encoder_args(pieces.size() - 1, "pipe:3"), last_input, pieces.back().encoder, error);
  close(last_input);
  last_input = -1;
  if (!encoding) {
    record_failure(error);
    return;
  }
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    changed.wait(guard, [] { return ending || target > written; });
    if (abandoned || feed_failed || target <= written) return;  // given up, or ending with all of it written
    const std::uint64_t upto = target;
    const bool known = tune_known;
    const std::uint64_t begin = tune_begin;
    guard.unlock();
    const bool ok = write_track(upto, known, begin);
    guard.lock();
    if (!ok) return;
  }
}

// The pieces that hold some of the track (the first always does).
std::size_t pieces_used() {
  std::size_t used = 1;
  while (used < pieces.size() && pieces[used].begin < written) ++used;
  return used;
}

bool read_whole(const std::string& path, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::uint8_t buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

// The pieces' packets into one ADTS stream: piece k's encoder began at its from(), so
// its packet j is the track's packet of time from() + (j - 1) * 1024 (the first is the
// encoder's priming); each piece gives those of its own frames, the first piece its
// priming too. `packets` counts them.
bool join_pieces(const std::string& path, std::uint64_t& packets, std::string& error) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    error = "cannot write the sound track's join " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::size_t used = pieces_used();
  const auto frame = static_cast<std::int64_t>(kAacFrame);
  std::int64_t next = -frame;  // the time of the next packet the track needs
  std::vector<std::uint8_t> bytes;
  bool ok = true;
  for (std::size_t k = 0; k < used && ok; ++k) {
    const Piece& piece = pieces[k];
    const std::int64_t last = k + 1 == used ? INT64_MAX : static_cast<std::int64_t>(piece.end);
    if (!read_whole(piece_path(k, "aac"), bytes)) {
      error = "cannot read the sound track's piece " + piece_path(k, "aac") + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    std::int64_t time = static_cast<std::int64_t>(piece.from()) - frame;
    for (std::size_t at = 0; at < bytes.size() && ok; time += frame) {
      // An ADTS header: 12 bits of sync, the frame's length (header included) in 13 bits.
      const std::size_t size = bytes.size() - at < 7 ? 0
                                   : (static_cast<std::size_t>(bytes[at + 3] & 3) << 11) |
                                         (static_cast<std::size_t>(bytes[at + 4]) << 3) | (bytes[at + 5] >> 5);
      if (size < 7 || at + size > bytes.size() || bytes[at] != 0xFF || (bytes[at + 1] & 0xF0) != 0xF0) {
        error = "the sound track's piece " + piece_path(k, "aac") + " is not a stream of AAC packets";
        ok = false;
        break;
      }
      if (time == next && time < last) {
        if (std::fwrite(bytes.data() + at, 1, size, out) != size) {
          error = "cannot write the sound track's join " + path + ": " + std::strerror(errno);
          ok = false;
        }
        next += frame;
        ++packets;
      }
      at += size;
    }
    if (ok && k + 1 < used && next != last) {
      error = "the sound track's piece " + std::to_string(k + 1) + " ends before its frames do";
      ok = false;
    }
  }
  if (std::fclose(out) != 0 && ok) {
    error = "cannot write the sound track's join " + path + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

// The pieces' packets once joined, for the video's join.
std::string joined_path() { return video_parts_folder() + "/sound-joined.aac"; }

// The joined packets' count against the track's length: an encoder's for those samples,
// the priming packet, all but the last whole, the last holding at least the track's
// final sample frame (or none, at a whole packet's end).
bool check_packets(std::uint64_t packets, std::string& error) {
  const std::uint64_t covered = packets >= 2 ? (packets - 2) * kAacFrame : 0;
  if (packets < 2 || written < covered || written - covered > kAacFrame) {
    error = "the sound track's pieces hold " + std::to_string(packets) + " AAC packets, not the " +
            std::to_string(written) + " sample frames of the track";
    return false;
  }
  return true;
}

}  // namespace

bool sound_feed(std::uint64_t upto) {
  if (!started) return true;
  std::lock_guard<std::mutex> guard(lock);
  if (upto > target) {
    target = upto;
    changed.notify_all();
  }
  return !feed_failed;
}

bool sound_end() {
  if (feeder.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock);
      ending = true;
    }
    changed.notify_all();
    feeder.join();
  }
  bool ok = !feed_failed;
  // The track's length is known now: the last piece's input ends, and the file pieces
  // not started (the last of those in use ends early) have their encoders.
  if (!pieces.empty() && pieces.back().fd >= 0) close(pieces.back().fd);
  if (!pieces.empty()) pieces.back().fd = -1;
  const std::size_t used = pieces.empty() ? 0 : pieces_used();
  for (std::size_t k = 0; ok && k < used && k + 1 < pieces.size(); ++k) {
    if (pieces[k].encoding) continue;
    std::string error;
    if (!video_spawn_ffmpeg(encoder_args(k, piece_path(k, "pcm")), -1, pieces[k].encoder, error)) {
      failure = error;
      ok = false;
    }
    pieces[k].encoding = true;
  }
  tune_close();
  std::free(tune_bytes);
  tune_bytes = nullptr;
  return ok;
}

void sound_join_args(std::vector<std::string>& input, std::vector<std::string>& options) {
  if (pieces.size() <= 1) {
    input = {"-i", video_sound_path()};
    options.clear();
    return;
  }
  // The joined packets timed as one encoder times them: the priming packet first at
  // -1024, so that the container's edit list starts the track on sample 0, and the last
  // packet only as long as the track's samples in it, so that its length is the
  // track's. The length is the last target, which the feeder writes to the end.
  std::uint64_t length = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    length = target;
  }
  input = {"-f", "aac", "-i", joined_path()};
  options = {"-bsf:a", "setts=time_base=1/" + std::to_string(tune.rate) + ":ts=(N-1)*" + std::to_string(kAacFrame) +
                            ":duration=clip(" + std::to_string(length) + "-(N-1)*" + std::to_string(kAacFrame) +
                            "\\,0\\," + std::to_string(kAacFrame) + ")"};
}

bool sound_finish(std::string& error) {
  if (pieces.empty()) return true;
  const std::size_t used = pieces_used();
  bool ok = true;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    Piece& piece = pieces[k];
    if (k >= used) {
      // A piece the show ended before: its encoder has nothing to give.
      video_stop_ffmpeg(piece.encoder);
      continue;
    }
    std::string why;
    if (piece.encoder.running() && !video_wait_ffmpeg(piece.encoder, why) && ok) {
      error = "the sound encoder failed: " + why;
      ok = false;
    }
  }
  close_inputs();
  for (std::size_t k = 0; k + 1 < pieces.size(); ++k) unlink(piece_path(k, "pcm").c_str());
  if (!ok || single()) return ok;
  std::uint64_t packets = 0;
  ok = join_pieces(joined_path(), packets, error) && check_packets(packets, error);
  for (std::size_t k = 0; k < pieces.size(); ++k) unlink(piece_path(k, "aac").c_str());
  return ok;
}

std::string sound_failure() {
  std::lock_guard<std::mutex> guard(lock);
  return failure.empty() ? "the sound encoder stopped taking samples" : failure;
}

void sound_abort() {
  if (feeder.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock);
      ending = true;
      abandoned = true;
    }
    changed.notify_all();
    // The encoder still reads, so the write in hand ends; the feeder stops after it.
    feeder.join();
  }
  close_inputs();
  stop_encoders();
}
