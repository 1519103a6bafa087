// writeFileAtomic puts the data on disk before the rename and the rename on
// disk after it. The test binary interposes fsync and rename to see the order
// of the calls; outside a recording they only pass the call on.
#include "base/fileio.h"

#include "support/process.h"

#include <atomic>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> recording{false};
std::mutex eventsMu;
std::vector<std::string> events;

void record(std::string event) {
  if (!recording.load()) return;
  std::lock_guard lock(eventsMu);
  events.push_back(std::move(event));
}

std::string pathOf(int fd) {
  char buf[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  record("fsync " + pathOf(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  record(std::string("rename ") + from + " -> " + to);
  return real(from, to);
}

namespace cv {
namespace {

TEST(WriteFileAtomic, SyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
  cvtest::TempDir dir;
  const std::string dest = dir.path() + "/config.yaml";
  {
    std::lock_guard lock(eventsMu);
    events.clear();
  }
  recording = true;
  Error err = writeFileAtomic(dest, "tunnel_id: x\n");
  recording = false;
  ASSERT_FALSE(err) << err.text();

  std::lock_guard lock(eventsMu);
  ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
  const std::string renamePrefix = "rename " + dir.path() + "/.config.yaml-";
  ASSERT_EQ(events[1].rfind(renamePrefix, 0), 0u) << events[1];
  const std::string tmp = events[1].substr(7, events[1].find(" -> ") - 7);
  EXPECT_EQ(events[0], "fsync " + tmp);
  EXPECT_EQ(events[1], "rename " + tmp + " -> " + dest);
  EXPECT_EQ(events[2], "fsync " + dir.path());
}

}  // namespace
}  // namespace cv
