// Library loading: files are taken from the working directory only, never from the
// library search path. The fixture library is a copy of the C maths library.
#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/virtual/virtual.h"
#include "platform/win32.h"
#include "support/fixtures.h"

namespace {

// Where the maths library this process already uses lives.
std::string maths_library_file() {
  void* handle = dlopen("libm.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return {};
  link_map* map = nullptr;
  std::string path;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
  dlclose(handle);
  return path;
}

using Cosine = double (*)(double);

}  // namespace

TEST(Library, LoadsFilesRelativeToTheWorkingDirectory) {
  std::string maths = maths_library_file();
  ASSERT_FALSE(maths.empty());
  TempDir dir;
  std::filesystem::copy_file(maths, "maths.dll");
  std::filesystem::create_directory("sub");
  std::filesystem::copy_file(maths, "sub/maths.dll");

  for (const char* name : {"maths.dll", "sub/maths.dll", "./maths.dll"}) {
    SCOPED_TRACE(name);
    HMODULE module = LoadLibraryA(name);
    ASSERT_NE(module, nullptr);
    auto cosine = reinterpret_cast<Cosine>(GetProcAddress(module, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(GetProcAddress(module, "no_such_function"), nullptr);
    EXPECT_EQ(FreeLibrary(module), TRUE);
  }
}

// A cut-off file must fail to load, not fault inside the loader.
TEST(Library, RefusesACutOffLibrary) {
  std::string maths = maths_library_file();
  ASSERT_FALSE(maths.empty());
  TempDir dir;
  Bytes whole = read_file(maths);
  for (std::size_t size : {std::size_t{64}, std::size_t{200}, whole.size() / 4, whole.size() / 2,
                           whole.size() - 1}) {
    SCOPED_TRACE(size);
    write_file("cut.dll", Bytes(whole.begin(), whole.begin() + static_cast<long>(size)));
    EXPECT_EQ(LoadLibraryA("cut.dll"), nullptr);
  }
}

TEST(Library, RefusesWhatIsNotInTheWorkingDirectory) {
  TempDir dir;
  write_file("broken.dll", std::string("not a shared object"));
  // "libm.so.6" is on the search path but not here; it must not be found there.
  for (const char* name : {"missing.dll", "libm.so.6", "broken.dll", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadLibraryA(name), nullptr);
  }
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "cos"), nullptr);
  EXPECT_EQ(FreeLibrary(nullptr), FALSE);
}

// "ddraw.dll", in any case, is the backend's own display device, not a file.
TEST(Library, DisplayDeviceNameGivesTheBuiltInDevice) {
  TempDir dir;
  virtual_reset();
  for (const char* name : {"ddraw.dll", "DDRAW.DLL", "DDraw.Dll"}) {
    SCOPED_TRACE(name);
    HMODULE module = LoadLibraryA(name);
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(virtual_display_stats().library_loaded);
    EXPECT_NE(GetProcAddress(module, "DirectDrawCreate"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "cos"), nullptr);
    EXPECT_EQ(FreeLibrary(module), TRUE);
    EXPECT_FALSE(virtual_display_stats().library_loaded);
  }
  // Near misses are file names, and there is no such file here.
  for (const char* name : {"ddraw.dl", "ddraw.dll.old", "xddraw.dll", "./ddraw.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadLibraryA(name), nullptr);
  }
  EXPECT_FALSE(virtual_display_stats().library_loaded);
}
