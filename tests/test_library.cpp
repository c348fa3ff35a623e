// Library loading: files are taken from the working directory only, never from the
// library search path, and a library written by the program is loaded from the file
// it wrote. The fixture library is a copy of the C maths library. Also the opening
// of files for reading, which takes regular files only.
#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files.h"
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

// A FIFO is neither waited on nor loaded; nor is a folder or a device.
TEST(Library, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(mkfifo("pipe.dll", 0600), 0);
  std::filesystem::create_directory("folder.dll");
  std::filesystem::create_symlink("/dev/zero", "device.dll");
  for (const char* name : {"pipe.dll", "folder.dll", "device.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadLibraryA(name), nullptr);
  }
}

namespace {

HMODULE load_own_copy(const std::string& library, OwnFile** file) {
  *file = file_create_own("own.dll");
  if (!*file) return nullptr;
  Bytes bytes = read_file(library);
  if (!file_write_own(*file, bytes.data(), bytes.size())) return nullptr;
  return file_load_own(*file);
}

}  // namespace

// Whatever is put at the file's name between the write and the load, the library
// loaded is the file that was written; and the delete leaves what was put there.
TEST(Library, AnOwnFileIsLoadedFromWhatWasWritten) {
  std::string maths = maths_library_file();
  ASSERT_FALSE(maths.empty());
  TempDir dir;
  const std::string other = "not what was written";
  write_file("other.dll", other);

  OwnFile* file = file_create_own("own.dll");
  ASSERT_NE(file, nullptr);
  Bytes bytes = read_file(maths);
  ASSERT_TRUE(file_write_own(file, bytes.data(), bytes.size()));
  ASSERT_EQ(std::rename("other.dll", "own.dll"), 0);

  HMODULE module = file_load_own(file);
  ASSERT_NE(module, nullptr) << file_error();
  auto cosine = reinterpret_cast<Cosine>(GetProcAddress(module, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(FreeLibrary(module), TRUE);
  file_delete_own(file);
  EXPECT_EQ(read_file("own.dll"), Bytes(other.begin(), other.end()));
}

// The loader knows a library by the name it was opened with; one that stays loaded
// after its FreeLibrary must not be handed out again for the next file loaded.
TEST(Library, ALibraryThatStaysLoadedIsNotGivenOutForTheNextFile) {
  TempDir dir;
  OwnFile* first = nullptr;
  HMODULE sticky = load_own_copy(bin_path("libaudio_stub_nodelete_without_BASS_Init.so"), &first);
  ASSERT_NE(sticky, nullptr) << file_error();
  EXPECT_EQ(GetProcAddress(sticky, "BASS_Init"), nullptr);
  FreeLibrary(sticky);
  file_delete_own(first);

  OwnFile* second = nullptr;
  HMODULE full = load_own_copy(bin_path("libaudio_stub_full.so"), &second);
  ASSERT_NE(full, nullptr) << file_error();
  EXPECT_NE(full, sticky);
  EXPECT_NE(GetProcAddress(full, "BASS_Init"), nullptr);
  FreeLibrary(full);
  file_delete_own(second);
}

// Reading takes regular files, through links too; everything else is refused at once.
TEST(Files, OpenForReadingTakesOnlyRegularFiles) {
  TempDir dir;
  write_file("plain", std::string("bytes"));
  std::filesystem::create_symlink("plain", "link");
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  std::filesystem::create_symlink("fifo", "link-to-fifo");
  std::filesystem::create_directory("folder");
  struct Case {
    const char* path;
    FileOpenResult result;
    const char* error;
  };
  const Case cases[] = {
      {"plain", kFileOpened, ""},
      {"link", kFileOpened, ""},
      {"fifo", kFileNotRegular, "a FIFO, not a regular file"},
      {"link-to-fifo", kFileNotRegular, "a FIFO, not a regular file"},
      {"folder", kFileNotRegular, "a folder, not a regular file"},
      {"/dev/null", kFileNotRegular, "a device, not a regular file"},
      {"missing", kFileCannotOpen, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileOpenResult result = kFileCannotOpen;
    std::FILE* stream = file_open_read(c.path, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(stream != nullptr, c.result == kFileOpened);
    if (stream) {
      char got[8] = {};
      EXPECT_EQ(std::fread(got, 1, sizeof got, stream), 5u);
      EXPECT_STREQ(got, "bytes");
      std::fclose(stream);
    } else {
      EXPECT_STREQ(file_error(), c.error);
    }
  }
}
