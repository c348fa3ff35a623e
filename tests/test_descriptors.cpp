// The standard descriptors every program of ours fills first: each closed one of 0, 1
// and 2 gets /dev/null, so the next file opened never takes its number.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/descriptors.h"

namespace {

bool is_dev_null(int fd) {
  struct stat there, null;
  return fstat(fd, &there) == 0 && stat("/dev/null", &null) == 0 && there.st_rdev == null.st_rdev &&
         S_ISCHR(there.st_mode);
}

// Which of 0, 1 and 2 are closed, as bits.
class FillStandard : public ::testing::TestWithParam<int> {};

TEST_P(FillStandard, EachClosedOneGetsDevNullAndTheNextFileTakesAnotherNumber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int closed = GetParam();
  EXPECT_EXIT(
      {
        // A kept copy of the test's stderr still reports what went wrong.
        int report = fcntl(2, F_DUPFD_CLOEXEC, 10);
        for (int fd = 0; fd <= 2; ++fd)
          if (closed & (1 << fd)) close(fd);
        if (!descriptors_fill_standard()) std::_Exit(10);
        for (int fd = 0; fd <= 2; ++fd) {
          if ((closed & (1 << fd)) && !is_dev_null(fd)) std::_Exit(11 + fd);
        }
        if ((closed & 1) && fcntl(0, F_GETFL) != -1 && (fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY)
          std::_Exit(14);
        int next = open("/dev/null", O_RDONLY);
        if (next <= 2) std::_Exit(15);
        (void)report;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Closed, FillStandard, ::testing::Range(0, 8));

TEST(Descriptors, TheLimitIsNamedOnlyWhenItIsReached) {
  EXPECT_EQ(descriptors_free(8), 8);
  EXPECT_EXIT(
      {
        rlimit low{};
        getrlimit(RLIMIT_NOFILE, &low);
        low.rlim_cur = 16;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(2);
        int last = -1;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) last = fd;
        if (descriptors_free(8) != 0) std::_Exit(3);
        close(last);
        close(last - 1);
        if (descriptors_free(8) != 2) std::_Exit(5);
        std::_Exit(std::string(descriptors_limit_note()) ==
                           " (the limit on open descriptors, ulimit -n, is 16)"
                       ? 0
                       : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
