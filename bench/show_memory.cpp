// show-memory: the real show in the current directory on the virtual backend
// (as show-render runs it, with no output), counting every malloc, calloc and
// realloc. At the end it prints the allocations made before the first frame, the
// large blocks among them, the allocations made while frames were presented, and
// the process's peak resident memory.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"
#include "platform/virtual/virtual.h"
#include "show/show.h"

extern "C" {
// Runs the show on the virtual backend with the allocation functions replaced by counting
// versions. Each replacement notes the request, calls the C library's internal entry point,
// declared here so that it does not call itself, and keeps the live and peak byte totals. The
// frame sink compares the count from frame to frame, and report_exit prints the results. The
// backend must be configured before WinMain starts, so that no frame goes unseen.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

// Atomics with constant initialisers are ready before any constructor runs, which matters because
// malloc can be called that early.
std::atomic<unsigned long> allocations{0};
// Bytes of heap blocks held now, and the most ever held.
std::atomic<long> live_bytes{0};
std::atomic<long> peak_bytes{0};

void hold(void* block) {
  if (!block) return;
  // fetch_add returns the old total, so the size is added again to get the new one. The usable
  // size is counted, not the requested one, because release can read it back from the block.
  long now = live_bytes.fetch_add(static_cast<long>(malloc_usable_size(block))) +
             static_cast<long>(malloc_usable_size(block));
  long peak = peak_bytes.load();
  // A failed exchange reloads peak, so the loop ends once this thread has stored its total or
  // another has stored one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

// Must run before the block is freed, while its size can still be read.
void release(void* block) {
  if (block) live_bytes.fetch_sub(static_cast<long>(malloc_usable_size(block)));
}

// Blocks of 16 KiB and more, in the order they were taken (the show's buffers).
constexpr int kMaxLarge = 64;
constexpr std::size_t kLarge = 16384;
// A fixed array, so that recording a block never allocates.
std::size_t large_sizes[kMaxLarge];
std::atomic<int> large_count{0};

void note(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (size >= kLarge) {
    // Each caller gets its own slot. After 64 blocks the count goes on but sizes are no longer
    // stored, so readers must cap the count.
    int i = large_count.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxLarge) large_sizes[i] = size;
  }
}

bool first_seen = false;
unsigned long at_first_frame = 0;
int large_at_first_frame = 0;
unsigned long last_count = 0;
long live_at_first_frame = 0;
unsigned long frames = 0, frames_allocating = 0;
bool esc_set = false;

void on_frame(const VirtualFrame& frame, void*) {
  const unsigned long now = allocations.load(std::memory_order_relaxed);
  // The first frame only sets the baselines. With counts of 500, 500 and 503 at three frames, 500
  // came before the first frame, 3 came after it, and one frame is marked as allocating.
  if (!first_seen) {
    first_seen = true;
    at_first_frame = now;
    large_at_first_frame = large_count.load();
    live_at_first_frame = live_bytes.load();
  } else if (now != last_count) {
    ++frames_allocating;
  }
  last_count = now;
  ++frames;
  // Once the second closing phase is seen, Esc is scheduled for 1000 ticks later; the flag keeps
  // later frames from moving that time.
  if (!esc_set && show_phase() == kShowSecondClosing) {
    esc_set = true;
    virtual_hold_esc_from(frame.tick + 1000);
  }
}

long status_kib(const char* key) {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (!file) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(key);
  while (std::fgets(line, sizeof line, file)) {
    // The colon test makes the whole key match, not just a prefix. strtol then skips the blanks
    // and stops at the unit. A missing key or file gives -1.
    if (std::strncmp(line, key, length) == 0 && line[length] == ':') {
      value = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(file);
  return value;
}

void report_exit(unsigned code, void*) {
  // Read first, because the printing and file reading below can allocate too.
  const unsigned long total = allocations.load();
  std::printf("exit_status %u\n", code);
  std::printf("frames %lu\n", frames);
  std::printf("allocations_before_first_frame %lu\n", at_first_frame);
  std::printf("allocations_after_first_frame %lu\n", first_seen ? last_count - at_first_frame : 0);
  std::printf("frames_with_allocations %lu\n", frames_allocating);
  std::printf("allocations_at_exit %lu\n", total - last_count);
  const int large = large_at_first_frame < kMaxLarge ? large_at_first_frame : kMaxLarge;
  for (int i = 0; i < large; ++i) std::printf("startup_block %zu\n", large_sizes[i]);
  std::printf("heap_bytes_at_first_frame %ld\n", live_at_first_frame);
  std::printf("heap_bytes_at_exit %ld\n", live_bytes.load());
  std::printf("heap_bytes_peak %ld\n", peak_bytes.load());
  for (const char* key : {"VmHWM", "VmRSS", "RssAnon", "RssFile"}) {
    std::printf("%s_kib %ld\n", key, status_kib(key));
  }
  std::fflush(stdout);
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  note(size);
  void* block = __libc_malloc(size);
  hold(block);
  return block;
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
  note(count * size);
  void* block = __libc_calloc(count, size);
  hold(block);
  return block;
}

extern "C" void* realloc(void* block, std::size_t size) {
  note(size);
  // The old block is taken off the total first, since realloc may free it and its size would then
  // be unreadable.
  release(block);
  void* moved = __libc_realloc(block, size);
  // A failed realloc keeps the old block.
  hold(moved ? moved : (size ? block : nullptr));
  return moved;
}

extern "C" void free(void* block) {
  release(block);
  __libc_free(block);
}

extern "C" void* memalign(std::size_t alignment, std::size_t size) {
  note(size);
  void* block = __libc_memalign(alignment, size);
  hold(block);
  return block;
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  // Goes through the memalign above, so the block is counted once.
  return memalign(alignment, size);
}

extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  // The alignment must be a power of two no smaller than a pointer: 24 fails because 24 & 23 is
  // 16. Errors are returned and *out is left alone.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (!block && size) return ENOMEM;
  *out = block;
  return 0;
}

int main() {
  virtual_reset();
  virtual_set_clock(0, 60);
  virtual_set_display(VirtualDisplayConfig{});
  virtual_set_frame_sink(on_frame, nullptr);
  virtual_set_exit_callback(report_exit, nullptr);
  char command_line[] = "";
  int status = WinMain(nullptr, nullptr, command_line, 0);
  // Reports a run that returns from WinMain; one that ends through the exit callback reports
  // there.
  report_exit(static_cast<unsigned>(status), nullptr);
  return status;
}
