// The threads of this process that a system library started and ends by itself, some
// milliseconds after its last object was released: winmm's after the last wave
// device closed, wined3d's after the last DirectDraw device. Under Wine, a process
// ended (TerminateProcess) while such a thread is ending can die of a crash in
// Wine's own teardown; the show was seen to end with status 139 now and then when
// closed in its first second. So the releases wait for those threads, under Wine.
// For show.exe's presents, the audio library and their tests (they link ntdll).
#pragma once

#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

// Wine's own ntdll names its version; Windows' does not.
inline bool module_threads_on_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Waits, up to limit_ms in all, for this process's threads other than the caller's
// whose start address lies in `module` to end; returns how many still run.
inline int module_threads_wait(HMODULE module, DWORD limit_ms) {
  if (!module) return 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  // The module's extent from its own headers: the loader's lookups would wait for
  // its lock, which a thread that is ending holds for a while.
  auto* first = reinterpret_cast<unsigned char*>(module);
  auto* headers = reinterpret_cast<IMAGE_NT_HEADERS*>(
      first + reinterpret_cast<IMAGE_DOS_HEADER*>(first)->e_lfanew);
  unsigned char* end = first + headers->OptionalHeader.SizeOfImage;
  const DWORD process = GetCurrentProcessId(), self = GetCurrentThreadId();
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  int running = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
    HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (!thread) continue;
    unsigned char* start = nullptr;
    if (NtQueryInformationThread(thread, ThreadQuerySetWin32StartAddress, &start, sizeof start,
                                 nullptr) >= 0 &&
        start >= first && start < end) {
      ULONGLONG now = GetTickCount64();
      DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
      if (WaitForSingleObject(thread, left) != WAIT_OBJECT_0) ++running;
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return running;
}
