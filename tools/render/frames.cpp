#include "frames.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr std::size_t kRgbBytes = static_cast<std::size_t>(kWidth) * kHeight * 3;

struct Slot {
  std::vector<std::uint8_t> rgb;
  std::vector<png_bytep> rows;
  std::uint32_t index = 0;
};

std::string prefix;
std::vector<Slot> slots;
std::vector<int> free_slots;
std::deque<int> queued;
std::vector<std::thread> workers;
std::mutex lock;
std::condition_variable changed;
bool stopping = false;
bool write_failed = false;
std::string failure;

// One PNG, written by a worker; the path buffer is its own.
bool write_png(const Slot& slot, std::vector<char>& path, std::string& error) {
  std::snprintf(path.data(), path.size(), "%s/%06" PRIu32 ".png", prefix.c_str(), slot.index);
  std::FILE* file = std::fopen(path.data(), "wb");
  if (!file) {
    error = std::string("cannot write ") + path.data() + ": " + std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    error = std::string("cannot write ") + path.data();
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Speed over size: these are working frames.
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_rows(png, info, const_cast<png_bytepp>(slot.rows.data()));
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(file) != 0) {
    error = std::string("cannot write ") + path.data() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void worker() {
  std::vector<char> path(prefix.size() + 32);
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    changed.wait(guard, [] { return stopping || !queued.empty(); });
    if (queued.empty()) return;
    int slot = queued.front();
    queued.pop_front();
    guard.unlock();
    std::string error;
    bool ok = write_png(slots[static_cast<std::size_t>(slot)], path, error);
    guard.lock();
    if (!ok && !write_failed) {
      write_failed = true;
      failure = error;
    }
    free_slots.push_back(slot);
    changed.notify_all();
  }
}

}  // namespace

void frames_start(const std::string& folder) {
  prefix = folder;
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  slots.resize(count * 2);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Slot& slot = slots[i];
    slot.rgb.assign(kRgbBytes, 0);
    slot.rows.resize(kHeight);
    for (int y = 0; y < kHeight; ++y) slot.rows[static_cast<std::size_t>(y)] = slot.rgb.data() + static_cast<std::size_t>(y) * kWidth * 3;
    free_slots.push_back(static_cast<int>(i));
  }
  for (unsigned i = 0; i < count; ++i) workers.emplace_back(worker);
}

bool frames_submit(std::uint32_t index, const std::uint8_t* rgb) {
  std::unique_lock<std::mutex> guard(lock);
  changed.wait(guard, [] { return write_failed || !free_slots.empty(); });
  if (write_failed) return false;
  int slot = free_slots.back();
  free_slots.pop_back();
  guard.unlock();
  Slot& target = slots[static_cast<std::size_t>(slot)];
  std::memcpy(target.rgb.data(), rgb, kRgbBytes);
  target.index = index;
  guard.lock();
  queued.push_back(slot);
  changed.notify_all();
  return true;
}

bool frames_finish() {
  {
    std::lock_guard<std::mutex> guard(lock);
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
