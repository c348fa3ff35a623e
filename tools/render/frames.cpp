/*
 * Submitted pictures are copied into a fixed set of buffers and compressed on worker threads, so
 * the caller pays for a copy and waits when no buffer is free. A buffer's number goes from
 * free_slots to frames_submit, through queued to a worker, and back; whoever has taken the number
 * owns the pixels without holding the lock. The first failure is kept and turns later submissions
 * away. frames_start comes first and frames_finish last, since it lets the workers drain the queue
 * before it joins them.
 */
#include "frames.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/types.h"
#include "fresh_file.h"

namespace {

constexpr int kWidth = kFrameWidth;
constexpr int kHeight = kFrameHeight;
constexpr std::size_t kRowBytes = static_cast<std::size_t>(kWidth) * 4;
constexpr std::size_t kPictureBytes = kRowBytes * kHeight;

struct Slot {
  std::vector<std::uint8_t> pixels;  // 32-bit, as the show presents them
  std::vector<png_bytep> rows;
  std::uint32_t index = 0;
};

std::string prefix;
std::vector<Slot> slots;
std::vector<int> free_slots;
std::deque<int> queued;
std::vector<std::thread> workers;
std::mutex lock;
// Both sides wait on this one condition, workers for a queued slot and the submitter for a free
// one, so it is signalled with notify_all: waking a single thread could pick one whose condition
// is still false.
std::condition_variable changed;
bool stopping = false;
bool write_failed = false;
int writers = 0;  // the workers that have their buffers (or are getting them)
std::string failure;

// What one worker keeps for the whole run: libpng's and zlib's memory comes from an
// arena that is emptied after every picture, and the file is put together in one buffer.
struct Worker {
  std::vector<std::uint8_t> arena;
  std::size_t used = 0;
  std::vector<std::uint8_t> out;
  std::size_t out_used = 0;
  int fd = -1;
  bool io_failed = false;
  std::vector<char> path;
};

constexpr std::size_t kArenaBytes = 2u << 20;
constexpr std::size_t kOutBytes = 4u << 20;

png_voidp arena_malloc(png_structp png, png_alloc_size_t size) {
  auto* w = static_cast<Worker*>(png_get_mem_ptr(png));
  // Rounds the offset up to a multiple of 16 to keep blocks aligned: with 20 bytes used, the next
  // block starts at 32.
  std::size_t start = (w->used + 15) & ~std::size_t{15};
  if (start + size <= w->arena.size()) {
    w->used = start + size;
    return w->arena.data() + start;
  }
  return std::malloc(size);  // never with the sizes a frame's picture needs
}

// Blocks inside the arena are left alone, as write_png takes them all back by resetting used; only
// those that came from the malloc fallback lie outside it and are freed here.
void arena_free(png_structp png, png_voidp block) {
  auto* w = static_cast<Worker*>(png_get_mem_ptr(png));
  auto* p = static_cast<std::uint8_t*>(block);
  if (p && (p < w->arena.data() || p >= w->arena.data() + w->arena.size())) std::free(block);
}

// write may take fewer bytes than asked, so it goes on from where the last call stopped. out_used
// is reset only once everything is out.
bool flush_out(Worker& w) {
  std::size_t done = 0;
  while (done < w.out_used) {
    ssize_t n = ::write(w.fd, w.out.data() + done, w.out_used - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  w.out_used = 0;
  return true;
}

// Data larger than the room left is split across flushes. After a failed flush the rest is dropped
// without telling libpng, and write_png finds io_failed at the end.
void out_write(png_structp png, png_bytep data, png_size_t size) {
  auto* w = static_cast<Worker*>(png_get_io_ptr(png));
  while (size > 0 && !w->io_failed) {
    if (w->out_used == w->out.size() && !flush_out(*w)) {
      w->io_failed = true;
      return;
    }
    std::size_t take = std::min(size, w->out.size() - w->out_used);
    std::memcpy(w->out.data() + w->out_used, data, take);
    w->out_used += take;
    data += take;
    size -= take;
  }
}

void out_flush(png_structp) {}

// libpng's error handler must not return; the jump lands at the setjmp in write_png, which then
// goes straight to the clean-up.
void png_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warned(png_structp, png_const_charp) {}

bool write_png(Worker& w, const Slot& slot, std::string& error) {
  std::snprintf(w.path.data(), w.path.size(), "%s/%06" PRIu32 ".png", prefix.c_str(), slot.index);
  // A frame of an earlier run is replaced; a link planted at its name is not followed.
  w.fd = fresh_file_create(w.path.data(), 0666);
  if (w.fd < 0) {
    error = std::string("cannot write ") + w.path.data() + ": " + std::strerror(errno);
    return false;
  }
  // Reset before libpng's structures are created, because creating them already allocates from the
  // arena.
  w.used = 0;
  w.out_used = 0;
  w.io_failed = false;
  png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_failed,
                                              png_warned, &w, arena_malloc, arena_free);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info;
  if (ok && setjmp(png_jmpbuf(png))) ok = false;
  if (ok) {
    png_set_write_fn(png, &w, out_write, out_flush);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Speed over size: these are working frames.
    png_set_compression_level(png, 1);
    // One fixed filter spares libpng from choosing among several for every row.
    png_set_filter(png, 0, PNG_FILTER_SUB);
    png_set_rows(png, info, const_cast<png_bytepp>(slot.rows.data()));
    // libpng reads the 32-bit pixels as they are: blue first, the fourth byte left out.
    png_write_png(png, info, PNG_TRANSFORM_BGR | PNG_TRANSFORM_STRIP_FILLER_AFTER, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  // The last part of the file is still in the buffer here. errno is saved before close, which
  // could overwrite it; close's own error counts only when nothing failed earlier.
  ok = ok && !w.io_failed && flush_out(w);
  int saved = errno;
  if (::close(w.fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  w.fd = -1;
  if (!ok) error = std::string("cannot write ") + w.path.data() + ": " + std::strerror(saved);
  return ok;
}

// The caller holds the lock. Later failures often follow from the first, so only the first reason
// is kept.
void record_failure(const std::string& why) {
  if (!write_failed) {
    write_failed = true;
    failure = why;
  }
}

void work(Worker& w) {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    changed.wait(guard, [] { return stopping || !queued.empty(); });
    // Empty here means stopping is set, so a worker leaves only after the frames already queued
    // have been taken.
    if (queued.empty()) return;
    int slot = queued.front();
    queued.pop_front();
    guard.unlock();
    std::string error;
    bool ok = write_png(w, slots[static_cast<std::size_t>(slot)], error);
    guard.lock();
    if (!ok) record_failure(error);
    // The slot goes back after a failed write too.
    free_slots.push_back(slot);
    changed.notify_all();
  }
}

// A writer that cannot get its buffers ends the PNGs (the frame waiting for a free
// buffer learns it at once) rather than the process.
void worker() {
  Worker w;
  try {
    w.arena.assign(kArenaBytes, 0);
    w.out.assign(kOutBytes, 0);
    // Room for the slash, up to 10 digits of a 32-bit index, the extension and the closing zero:
    // 16 bytes at most beyond the folder.
    w.path.resize(prefix.size() + 32);
  } catch (const std::bad_alloc&) {
    // The others write on; only when none is left do the PNGs fail.
    std::lock_guard<std::mutex> guard(lock);
    if (--writers == 0) record_failure("out of memory (writing the PNG frames)");
    changed.notify_all();
    return;
  }
  try {
    work(w);
  } catch (const std::bad_alloc&) {
    // Unwinding out of work has already released its hold on the lock, so taking it again here
    // cannot deadlock.
    std::lock_guard<std::mutex> guard(lock);
    record_failure("out of memory (writing the PNG frames)");
    changed.notify_all();
  }
}

}  // namespace

bool frames_start(const std::string& folder) {
  prefix = folder;
  // hardware_concurrency may give 0 when unknown, which becomes one writer; 16 cores give 8
  // writers and 16 buffers, so each writer can have one picture in hand and another waiting.
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  try {
    slots.resize(count * 2);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& slot = slots[i];
      slot.pixels.assign(kPictureBytes, 0);
      slot.rows.resize(kHeight);
      // These pointers stay good because neither slots nor a slot's pixels are resized once the
      // workers run.
      for (int y = 0; y < kHeight; ++y) slot.rows[static_cast<std::size_t>(y)] = slot.pixels.data() + static_cast<std::size_t>(y) * kRowBytes;
      free_slots.push_back(static_cast<int>(i));
    }
  } catch (const std::bad_alloc&) {
    slots.clear();
    free_slots.clear();
    failure = "out of memory (for the PNG frames' buffers)";
    write_failed = true;
    return false;
  }
  // As many writers as the system gives threads for, at least one.
  for (unsigned i = 0; i < count; ++i) {
    try {
      std::lock_guard<std::mutex> guard(lock);
      ++writers;
      workers.emplace_back(worker);
    } catch (const std::system_error& e) {
      std::lock_guard<std::mutex> guard(lock);
      --writers;
      if (!workers.empty()) break;
      failure = std::string("out of memory (no thread for writing the PNG frames: ") + e.what() + ")";
      write_failed = true;
      return false;
    }
  }
  return true;
}

bool frames_submit(std::uint32_t index, const std::uint8_t* pixels, std::ptrdiff_t pitch) {
  std::unique_lock<std::mutex> guard(lock);
  // A failure ends the wait as well, or the caller could sleep on when no writer is left to free a
  // slot.
  changed.wait(guard, [] { return write_failed || !free_slots.empty(); });
  if (write_failed) return false;
  int slot = free_slots.back();
  free_slots.pop_back();
  guard.unlock();
  Slot& target = slots[static_cast<std::size_t>(slot)];
  // Rows without padding go in one copy; otherwise each row is copied from its own start and the
  // padding is left behind.
  if (pitch == static_cast<std::ptrdiff_t>(kRowBytes)) {
    std::memcpy(target.pixels.data(), pixels, kPictureBytes);
  } else {
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(target.pixels.data() + y * kRowBytes, pixels + y * pitch, kRowBytes);
    }
  }
  target.index = index;
  guard.lock();
  queued.push_back(slot);
  changed.notify_all();
  return true;
}

bool frames_finish() {
  {
    std::lock_guard<std::mutex> guard(lock);
    // Set under the lock, so that a worker that has just found nothing to do cannot miss the
    // wake-up and sleep through the join.
    stopping = true;
  }
  changed.notify_all();
  for (std::thread& t : workers) t.join();
  workers.clear();
  return !write_failed;
}

std::string frames_error() {
  std::lock_guard<std::mutex> guard(lock);
  return failure;
}
