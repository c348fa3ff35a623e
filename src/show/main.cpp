// The program's start: refuses a second show in the same folder before anything is
// touched, then hands the command line after the program's name to WinMain, which
// nothing in it reads.
#include <cstdio>
#include <string>

#include "base/reason.h"
#include "frame/frame.h"
#include "platform/descriptors.h"
#include "platform/instance.h"

int main(int argc, char** argv) {
  // Before anything opens a file or the display: see descriptors.h.
  descriptors_fill_standard();
  if (!instance_claim_folder()) {
    std::fprintf(stderr, "show: cannot start: %s\n", reason_get());
    return 1;
  }
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return WinMain(nullptr, nullptr, tail.data(), 0);
}
