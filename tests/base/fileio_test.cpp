#include "base/fileio.h"

#include "support/process.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cv {
namespace {

TEST(ReadAtMost, StopsAtTheLimitAndLeavesTheRest) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string input(70000, 'x');
  // Index 65535 is the last byte inside the limit of 65536, so finding 'y' at the end of token
  // shows that the read stopped exactly there.
  input[65535] = 'y';
  // The input can exceed what a pipe holds, so writing it on this thread could block before the
  // first read.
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
  // This read ends at end of file, once the writer has closed its end, and returns the remaining
  // 4464 bytes.
  EXPECT_FALSE(readAtMost(fds[0], "/dev/stdin", 1 << 20, rest));
  writer.join();
  close(fds[0]);
  EXPECT_EQ(rest.size(), 70000u - 65536u);
}

TEST(ReadAtMost, ReportsAReadFailure) {
  // A directory opens for reading, but read() on it fails with EISDIR. The path given to
  // readAtMost serves the message, which names /dev/stdin here.
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::string out;
  Error err = readAtMost(dir, "/dev/stdin", 65536, out);
  close(dir);
  EXPECT_EQ(err.text(), "read /dev/stdin: Is a directory");
}

TEST(ReadRegularFile, ReadsARegularFileUpToTheLimitAndKeepsTheSystemCode) {
  cvtest::TempDir dir;
  std::string five = dir.write("five", "12345");
  std::filesystem::create_symlink(five, dir.path() + "/link");
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  using boost::system::errc::errc_t;
  const struct {
    std::string path;
    size_t limit;
    std::string text;  // the contents, or the error text
    errc_t code;
  } cases[] = {
      {five, 5, "12345", errc_t::success},
      {dir.path() + "/link", 5, "12345", errc_t::success},
      {five, 4, "larger than 4 bytes", errc_t::file_too_large},
      {dir.path() + "/none", 5, "No such file or directory", errc_t::no_such_file_or_directory},
      {five + "/x", 5, "Not a directory", errc_t::not_a_directory},
      {dir.path(), 5, "Is a directory", errc_t::is_a_directory},
      {dir.path() + "/fifo", 5, "not a regular file", errc_t::success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "old";
    Error err = readRegularFile(c.path, c.limit, out);
    EXPECT_EQ(err ? err.text() : out, c.text);
    if (err) {
      EXPECT_EQ(out, "");
    }
    EXPECT_TRUE(err.sys() == c.code) << err.sys().message();
  }
}

// Secrets go into these files: the mode is exact whatever the umask, and a
// name that exists, a link above all, is never written through.
TEST(CreatePrivateFile, MakesANewFileForItsOwnerOnly) {
  cvtest::TempDir dir;
  // With no umask bits to hide a loose mode, 0600 must come from the call itself. The umask is
  // process-wide, so it is restored before the first assertion can leave the test.
  mode_t old = ::umask(0);
  Error made = createPrivateFile(dir.path() + "/token", "cvi1.x");
  ::umask(old);
  ASSERT_FALSE(made) << made.text();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(dir.path() + "/token");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "cvi1.x");

  std::string victim = dir.write("victim", "keep");
  std::filesystem::create_symlink(victim, dir.path() + "/link");
  // Opening a dangling link with plain O_CREAT would create its target, so this case needs an
  // exclusive create.
  std::filesystem::create_symlink(dir.path() + "/nowhere", dir.path() + "/dangling");
  for (std::string name : {"token", "link", "dangling"}) {
    EXPECT_EQ(errorText(createPrivateFile(dir.path() + "/" + name, "new")),
              "open " + dir.path() + "/" + name + ": File exists");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/nowhere"));
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

// The destination is replaced whole, by a file for its owner only; a failure
// keeps the system's code and leaves nothing beside the destination.
TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNothingElse) {
  cvtest::TempDir dir;
  std::string dest = dir.write("config.yaml", "old");
  ASSERT_EQ(::chmod(dest.c_str(), 0644), 0);
  mode_t old = ::umask(0);
  Error written = writeFileAtomic(dest, "new");
  ::umask(old);
  ASSERT_FALSE(written) << written.text();
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::filesystem::create_directory(dir.path() + "/taken");
  Error overFolder = writeFileAtomic(dir.path() + "/taken", "x");
  EXPECT_EQ(overFolder.sys(), boost::system::errc::is_a_directory) << overFolder.text();
  Error inMissing = writeFileAtomic(dir.path() + "/missing/config.yaml", "x");
  EXPECT_EQ(inMissing.sys(), boost::system::errc::no_such_file_or_directory);
  EXPECT_EQ(inMissing.text(), inMissing.sys().message());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.yaml", "taken"}));
}

TEST(WriteFileAtomic, AProgramThroughANamedTemporaryFileThatALeftoverDoesNotBlock) {
  cvtest::TempDir dir;
  std::string leftover = dir.write("prog.new", "an interrupted copy, longer than the program");
  ASSERT_FALSE(writeFileAtomic(dir.path() + "/prog", "#!", FileAccess::program, leftover));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/prog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_size, 2);
}

// Paths are UTF-8 text in the program; the file system gets the same name.
TEST(Utf8Path, KeepsNonAsciiNames) {
  cvtest::TempDir dir;
  const std::string name = "Konfigurati\xc3\xb6n-\xe8\xa8\xad\xe5\xae\x9a.yaml";
  const std::string path = dir.path() + "/" + name;
  EXPECT_EQ(utf8Text(utf8Path(path)), path);
  EXPECT_EQ(utf8Text(utf8Path(path).filename()), name);
  ASSERT_FALSE(writeFileAtomic(path, "x"));
  std::string out;
  ASSERT_FALSE(readRegularFile(path, 10, out));
  EXPECT_EQ(out, "x");
}

}  // namespace
}  // namespace cv
