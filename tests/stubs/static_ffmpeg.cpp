// A stand-in for a statically linked ffmpeg, which no preloaded library reaches: run with
// arguments it runs the real program ($REAL_FFMPEG) with them; alone, it says its usage
// and ends, as ffmpeg does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* real = std::getenv("REAL_FFMPEG");
  if (argc == 1 || !real) {
    std::fputs("usage: ffmpeg [options]\n", stderr);
    return 1;
  }
  argv[0] = const_cast<char*>(real);
  execv(real, argv);
  return 127;
}
