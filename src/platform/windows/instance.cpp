// The working folder's lock on Windows: a named mutex, named after the folder's full
// path. Names are compared without regard to case, as NTFS compares them.
#include "platform/instance.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/reason.h"

namespace {

HANDLE folder_mutex = nullptr;  // kept: the system lets it go when the process ends

}  // namespace

bool instance_claim_folder() {
  if (folder_mutex) return true;
  char full[MAX_PATH + 1];
  DWORD length = GetFullPathNameA(".", sizeof full, full, nullptr);
  if (length == 0 || length > MAX_PATH) return true;
  std::string folder(full, length);
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  CharUpperBuffA(folder.data(), static_cast<DWORD>(folder.size()));
  // A backslash is the one character a name must not hold; a long path goes by its
  // hash, which keeps the name within the system's limit.
  for (char& c : folder)
    if (c == '\\') c = '/';
  std::string name = "Local\\lumivarna-show:";
  if (folder.size() > 200) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : folder) hash = (hash ^ c) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    name += text;
  } else {
    name += folder;
  }
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  if (!mutex) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    reason_set("another show is already running in this folder");
    return false;
  }
  folder_mutex = mutex;
  return true;
}
