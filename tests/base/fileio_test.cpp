#include "base/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace cv {
namespace {

TEST(ReadAtMost, StopsAtTheLimitAndLeavesTheRest) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string input(70000, 'x');
  input[65535] = 'y';
  std::thread writer([&] {
    writeAll(fds[1], input);
    close(fds[1]);
  });
  std::string token;
  Error err = readAtMost(fds[0], "/dev/stdin", 65536, token);
  EXPECT_FALSE(err);
  EXPECT_EQ(token.size(), 65536u);
  EXPECT_EQ(token.back(), 'y');
  std::string rest;
  EXPECT_FALSE(readAtMost(fds[0], "/dev/stdin", 1 << 20, rest));
  writer.join();
  close(fds[0]);
  EXPECT_EQ(rest.size(), 70000u - 65536u);
}

TEST(ReadAtMost, ReportsAReadFailure) {
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::string out;
  Error err = readAtMost(dir, "/dev/stdin", 65536, out);
  close(dir);
  EXPECT_EQ(err.text(), "read /dev/stdin: Is a directory");
}

}  // namespace
}  // namespace cv
