// The program's start: hands the command line after the program's name to WinMain,
// which nothing in it reads.
#include <string>

#include "frame/frame.h"
#include "platform/descriptors.h"

int main(int argc, char** argv) {
  // Before anything opens a file or the display: see descriptors.h.
  descriptors_fill_standard();
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return WinMain(nullptr, nullptr, tail.data(), 0);
}
