// For the tests of the waits for ending threads (platform/windows/module_threads.h):
// while slow_thread_ends is set, every thread that ends spends 300 ms on its way out,
// in this program's thread-detach callback, which runs before the system counts the
// thread as ended. A thread that a library ends by itself is then still ending for
// that while. Included by one file of a program.
#pragma once

#include <windows.h>

#include <atomic>

inline std::atomic<bool> slow_thread_ends{false};

inline void NTAPI slow_thread_end(void*, DWORD reason, void*) {
  if (reason == DLL_THREAD_DETACH && slow_thread_ends.load()) Sleep(300);
}

extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK slow_thread_end_tls =
    slow_thread_end;
