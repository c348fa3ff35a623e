// The test's hook between the writing of a file and its load.
#include "platform/backend.h"
#include "platform/virtual/virtual.h"

namespace {

void (*before_load)(const char* path, void* user) = nullptr;
void* before_load_user = nullptr;

}  // namespace

void virtual_set_before_own_load(void (*hook)(const char* path, void* user), void* user) {
  before_load = hook;
  before_load_user = user;
}

void backend_before_own_load(const char* path) {
  if (before_load) before_load(path, before_load_user);
}
