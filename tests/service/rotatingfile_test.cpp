#include "service/rotatingfile.h"

#include "support/filemode.h"
#include "support/process.h"
#include "support/wine.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace cv {
namespace {

using cvtest::readFile;

class RotatingFile : public ::testing::Test {
 protected:
  std::shared_ptr<rotatingFile> open(int64_t limit) {
    std::shared_ptr<rotatingFile> f;
    EXPECT_FALSE(openRotatingFile(path, f, limit));
    return f;
  }
  // ASSERT needs a function that returns void, and on failure it leaves this helper, not the test.
  void write(rotatingFile& f, std::string_view p) {
    size_t n = 0;
    ASSERT_FALSE(f.Write(p, n));
    EXPECT_EQ(n, p.size());
  }
  cvtest::TempDir dir;
  std::string path = dir.path() + "/gateway.log";
};

TEST_F(RotatingFile, TheEntryThatWouldPassTheLimitStartsTheNewFile) {
  dir.write("gateway.log", "0123456789");  // exactly at the limit
  dir.write("gateway.log.1", "old backup");
  auto f = open(10);
  write(*f, "");  // nothing to write: no rotation
  EXPECT_EQ(readFile(path), "0123456789");
  write(*f, "a");
  EXPECT_EQ(readFile(path + ".1"), "0123456789");
  EXPECT_EQ(readFile(path), "a");
  write(*f, "bcdefghij");  // exactly at the limit again
  EXPECT_EQ(readFile(path), "abcdefghij");
  write(*f, "an entry longer than the limit");  // never split
  EXPECT_EQ(readFile(path + ".1"), "abcdefghij");
  EXPECT_EQ(readFile(path), "an entry longer than the limit");
  if (cvtest::underWine()) {
    GTEST_SKIP() << "Wine does not apply access lists: the log file's owner-only access list is not checked";
  }
  EXPECT_EQ(cvtest::notPrivateBecause(path), "");
}

TEST_F(RotatingFile, AFailedRenameKeepsAppendingAndCountsAgainFromZero) {
  dir.write("gateway.log", "12345678");
  ASSERT_TRUE(std::filesystem::create_directories(path + ".1/x"));  // a backup that cannot be replaced
  auto f = open(10);
  write(*f, "abc");
  EXPECT_EQ(readFile(path), "12345678abc");  // past the limit now
  write(*f, "0123456789");  // counted from 3: no rotation is tried yet
  EXPECT_EQ(readFile(path), "12345678abc0123456789");
}

TEST_F(RotatingFile, OpenFailsForAFileThatCannotBeCreated) {
  std::shared_ptr<rotatingFile> f;
  EXPECT_TRUE(openRotatingFile(dir.path() + "/missing/gateway.log", f));
  EXPECT_EQ(f, nullptr);
}

}  // namespace
}  // namespace cv
