/*
 * Splits an estimated frame count into ranges, forks a worker for each and gathers their results
 * through one shared mapping. segments_start must come before the first segments_fork, because a
 * worker reaches the block only by inheriting the mapping. Workers then store their counts and
 * result there, while the main process sums the counts and finally reaps the workers in
 * segments_wait. Without a block, the queries describe one open-ended segment and reports are
 * dropped.
 */
#include "segments.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace {

constexpr int kMaxSegments = 256;

struct Segment {
  // Written before any fork and only read afterwards, so these need no atomics.
  std::uint64_t begin, end;
  std::atomic<std::uint64_t> frames;
  std::atomic<int> state;  // 0 running, 1 done, 2 failed
};

struct Shared {
  std::atomic<bool> abort;
  std::atomic<bool> failed;
  // A fixed array, since a std::string would keep its text in the heap of one process, out of the
  // others' reach.
  char failure[256];
  int count;
  Segment segments[kMaxSegments];
};

Shared* shared = nullptr;
std::vector<pid_t> workers;  // in the main process: the pid of segment k

void record_failure(const std::string& why) {
  bool expected = false;
  // The exchange succeeds for one caller only, so the first reason stays and two workers never
  // write the buffer together.
  if (shared->failed.compare_exchange_strong(expected, true)) {
    std::snprintf(shared->failure, sizeof shared->failure, "%s", why.c_str());
  }
}

void pause_briefly() {
  timespec pause{0, 10 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

// Frames per segment: the estimate shared out, but no fewer than min_frames.
std::uint64_t segment_length(int jobs, std::uint64_t estimate, std::uint64_t min_frames) {
  // An estimate of 0 counts as 1, which keeps the result at 1 or more and so fit to divide by.
  // `jobs` must already be clamped to at least 1.
  const std::uint64_t wanted = std::max<std::uint64_t>(estimate, 1);
  return std::max<std::uint64_t>(min_frames, (wanted + jobs - 1) / jobs);
}

}  // namespace

// Rounds up: 1000 frames for 8 jobs with min_frames 300 give a length of 300 (the even share is
// 125) and so 4 segments, the last with about 100 frames.
int segments_plan(int jobs, std::uint64_t estimate, std::uint64_t min_frames) {
  jobs = std::clamp(jobs, 1, kMaxSegments);
  const std::uint64_t wanted = std::max<std::uint64_t>(estimate, 1);
  const std::uint64_t per = segment_length(jobs, estimate, min_frames);
  return static_cast<int>(std::clamp<std::uint64_t>((wanted + per - 1) / per, 1, jobs));
}

bool segments_start(int jobs, std::uint64_t estimate, std::uint64_t min_frames, std::uint64_t first_less,
                    std::string& error) {
  void* block = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    error = std::string("cannot share memory with the segment workers: ") + std::strerror(errno);
    return false;
  }
  // Value-initialization zeroes the block, which gives segment 0 its begin of 0; the loop below
  // starts at 1.
  shared = new (block) Shared{};
  jobs = std::clamp(jobs, 1, kMaxSegments);
  const std::uint64_t per = segment_length(jobs, estimate, min_frames);
  const int count = segments_plan(jobs, estimate, min_frames);
  shared->count = count;
  // The first segment is shorter by `first_less` (its frames cost more), the others share
  // the rest equally.
  const std::uint64_t total = std::max<std::uint64_t>(estimate, 1);
  // The min keeps the unsigned subtraction from wrapping when first_less exceeds the share.
  const std::uint64_t first = per - std::min(per, first_less);
  const bool shorter_first = count > 1 && first_less > 0 && first >= min_frames;
  const auto others = static_cast<std::uint64_t>(count - 1);
  for (int k = 1; k < count; ++k) {
    const auto at = static_cast<std::uint64_t>(k);
    // With 1000 frames, 4 segments and first_less 60, the share is 250 and the first segment gets
    // 190; the other 810 split into 270 each, so the begins are 0, 190, 460 and 730.
    shared->segments[k].begin = shorter_first ? first + (total - first) * (at - 1) / others : per * at;
  }
  for (int k = 0; k < count; ++k) {
    // Each end is the next begin, so no frame is skipped or made twice; the last stays open
    // because the estimate may fall short of the show.
    shared->segments[k].end = k + 1 == count ? kSegmentOpenEnd : shared->segments[k + 1].begin;
  }
  return true;
}

int segments_forked() { return static_cast<int>(workers.size()); }

int segments_fork(std::string& error) {
  // Taken before the fork so that both processes agree on it; it is also the index the pid gets in
  // `workers`.
  const int k = segments_forked();
  pid_t pid = fork();
  if (pid == 0) {
    // The pids are the main process's children, which a worker cannot wait for.
    workers.clear();
    return k;
  }
  if (pid < 0) {
    error = std::string("cannot start a segment worker: ") + std::strerror(errno);
    return kSegmentsFailed;
  }
  workers.push_back(pid);
  return kSegmentsMain;
}

bool segments_started() { return shared != nullptr; }
int segments_count() { return shared ? shared->count : 1; }
std::uint64_t segments_begin(int k) { return shared ? shared->segments[k].begin : 0; }
std::uint64_t segments_end(int k) { return shared ? shared->segments[k].end : kSegmentOpenEnd; }

void segments_report(int k, std::uint64_t frames) {
  // Stores the segment's total so far, not an increment.
  if (shared) shared->segments[k].frames.store(frames, std::memory_order_relaxed);
}

void segments_finish(int k, std::uint64_t frames, bool ok, const std::string& why) {
  if (!shared) return;
  shared->segments[k].frames.store(frames);
  // An empty reason is not recorded, which leaves segments_wait to word the error itself.
  if (!ok && !why.empty()) record_failure(why);
  shared->segments[k].state.store(ok ? 1 : 2);
}

std::uint64_t segments_progress() {
  std::uint64_t sum = 0;
  for (int k = 0; k < segments_count(); ++k) sum += segments_frames(k);
  return sum;
}

std::uint64_t segments_frames(int k) {
  return shared ? shared->segments[k].frames.load(std::memory_order_relaxed) : 0;
}

void segments_abort() {
  if (shared) shared->abort.store(true);
}

bool segments_aborted() { return shared && shared->abort.load(std::memory_order_relaxed); }

std::string segments_failure() {
  return shared && shared->failed.load() ? std::string(shared->failure) : std::string();
}

// Reaps in segment order and goes on after a failure, so that no child is left unreaped; only the
// first failure found sets `error`.
bool segments_wait(void (*tick)(), std::string& error) {
  bool ok = true;
  auto last = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < workers.size(); ++i) {
    for (;;) {
      int status = 0;
      // WNOHANG returns 0 while the worker runs, which leaves room to call tick() between the
      // pauses.
      pid_t done = waitpid(workers[i], &status, WNOHANG);
      if (done < 0 && errno == EINTR) continue;
      if (done == 0) {
        pause_briefly();
        auto now = std::chrono::steady_clock::now();
        if (tick && now - last >= std::chrono::milliseconds(100)) {
          last = now;
          tick();
        }
        continue;
      }
      const int k = static_cast<int>(i);
      // Exit code 0 is not enough: the worker must also have stored state 1 through
      // segments_finish.
      const bool exited_well = done == workers[i] && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                               shared->segments[k].state.load() == 1;
      if (!exited_well && ok) {
        ok = false;
        error = segments_failure();
        if (error.empty()) {
          error = "the worker of video segment " + std::to_string(k + 1) +
                  (done == workers[i] && WIFSIGNALED(status) ? " was ended by signal " + std::to_string(WTERMSIG(status)) +
                                                                   (WTERMSIG(status) == SIGKILL ? " (killed: most likely the machine ran out of memory)" : "")
                                                               : std::string(" stopped"));
        }
        // The others need not finish a video that will not be made.
        segments_abort();
      }
      break;
    }
  }
  workers.clear();
  return ok;
}
