// Putting a finished temporary file in place of the one a tool writes.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#ifdef _WIN32
// The system's words for a Windows error code, without the line end.
inline std::string windows_error_text(DWORD code) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  return n > 0 ? std::string(text, n) : "error " + std::to_string(code);
}
#endif

// Renames from over to, replacing a file that stands there: "" when done, else why
// not. Windows' rename refuses an existing target, so there it is MoveFileEx.
inline std::string file_replace(const std::string& from, const std::string& to) {
#ifdef _WIN32
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return "";
  return windows_error_text(GetLastError());
#else
  if (std::rename(from.c_str(), to.c_str()) == 0) return "";
  return std::strerror(errno);
#endif
}

// A temporary file from mkstemp is 0600; the file it becomes gets the usual
// permissions. Windows files take their folder's access rules instead.
inline void file_usual_mode([[maybe_unused]] int fd) {
#ifndef _WIN32
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
#endif
}
