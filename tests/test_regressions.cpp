// Damaged assets that once took the show down in ways its start-up checks did not
// catch: each ends the show the ordinary way, status 1 with its one line, with
// everything given back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/asset_fixtures.h"
#include "support/fixtures.h"
#include "support/show_fixtures.h"

#if defined(__SANITIZE_ADDRESS__)
#define SHOW_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SHOW_UNDER_ASAN 1
#endif
#endif

namespace {

int count_lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

void expect_clean_failure(const ShowRun& run, const std::string& prefix) {
  EXPECT_EQ(run.status, 1) << "ended by a signal or with another status; stderr: "
                           << run.error_output;
  EXPECT_EQ(count_lines(run.error_output), 1) << run.error_output;
  EXPECT_EQ(run.error_output.rfind(prefix, 0), 0u) << run.error_output;
  EXPECT_FALSE(std::filesystem::exists("sound.dll"));
}

// Offset of a JPEG's frame header (SOF0 or SOF2): height at +5, width at +7.
[[maybe_unused]] std::size_t frame_header(const Bytes& jpeg) {
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) return i;
  return 0;
}

}  // namespace

// An audio library cut short by an interrupted copy: the dynamic loader maps its
// segments past the file's end, and touching them raised SIGBUS inside the
// start-up, leaving "sound.dll" (and, with a real screen, the display) behind.
TEST(Regression, TruncatedAudioLibraryIsRefused) {
  TempDir dir;
  write_show_assets();
  const Bytes library = read_file("data/bass.dll");
  for (std::size_t part : {10u, 4u}) {
    SCOPED_TRACE("a library cut to 1/" + std::to_string(part));
    write_file("data/bass.dll", Bytes(library.begin(), library.begin() + library.size() / part));
    ShowRunOptions o;
    ShowRun run;
    run_show_child(o, run);
    expect_clean_failure(run, "show: cannot open the music: ");
  }
}

// `stuffpack check DIR` says whether the show would start; it loaded the library
// with its own dlopen, which takes a file the show's loader refuses as cut off.
TEST(Regression, StuffpackCheckRefusesATruncatedAudioLibrary) {
  TempDir dir;
  write_show_assets();
  const Bytes library = read_file("data/bass.dll");
  write_file("data/bass.dll", Bytes(library.begin(), library.begin() + library.size() / 4));
  ShowRunOptions o;
  ShowRun run;
  run_show_child(o, run);
  expect_clean_failure(run, "show: cannot open the music: ");

  const std::string command = bin_path("stuffpack") + " check . 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the show would not start, but:\n" << output;
}

// A 30 KB background whose header claims 65500 x 65500 pixels: the picture was
// allocated (17 GB) and decoded in full before its size was refused, which on an
// ordinary machine ends with the kernel killing the show. The size is to be
// refused before the pixels are allocated: under a 3 GB address-space limit the
// refusal is about the size, not about memory.
TEST(Regression, HugeBackgroundIsRefusedBeforeDecoding) {
#ifdef SHOW_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  TempDir dir;
  write_show_assets();
  Bytes jpeg = read_file("data/lmvend.jpg");
  const std::size_t at = frame_header(jpeg);
  ASSERT_NE(at, 0u);
  for (std::size_t i : {at + 5, at + 7}) {  // height, width: 65500 (0xFFDC)
    jpeg[i] = 0xFF;
    jpeg[i + 1] = 0xDC;
  }
  write_file("data/lmvend.jpg", jpeg);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit limited = old;
  limited.rlim_cur = rlim_t{3} << 30;
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < limited.rlim_cur) limited.rlim_cur = old.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  ShowRunOptions o;
  ShowRun run;
  run_show_child(o, run);
  setrlimit(RLIMIT_AS, &old);

  expect_clean_failure(run, "show: cannot load \"lmvend.jpg\": ");
  EXPECT_EQ(run.error_output.find("out of memory"), std::string::npos) << run.error_output;
#endif
}
