// Reads through a null pointer. The Windows stage runs it under Wine to check that
// a crash ends the program at once, with its backtrace in the log and a failure
// status, instead of waiting in Wine's crash dialog.
#include <cstdio>

namespace {

// Volatile, so the compiler cannot see that it is null and drop the read.
int* volatile pointer = nullptr;

int read_through() { return *pointer; }

}  // namespace

int main() {
  std::puts("null_pointer: reading through a null pointer");
  std::fflush(stdout);
  return read_through();
}
