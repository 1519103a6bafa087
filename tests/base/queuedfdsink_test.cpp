// The queued sink that writes log entries to a descriptor: a stalled reader,
// and bursts written together.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace cv {
namespace {

// A reader that stops reading holds up nobody: entries past the queue's
// limit are dropped and counted, and the count is written before the next
// entry once there is room again, stamped like it (the journal's entries
// have no stamp).
void stalledReader(const std::string& stamp) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto sink = queuedFdSink(fds[1], 4096);
  auto start = std::chrono::steady_clock::now();
  // Far more than the pipe and the queue hold together.
  for (int i = 0; i < 20000; ++i) EXPECT_TRUE(sink->writeEntry(stamp + fmt::format("entry {:05}\n", i)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "a write waited for the reader";

  std::string got;
  auto drain = [&] {
    char buf[65536];
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    for (int idle = 0; idle < 50;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        idle = 0;
      } else {
        ++idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  };
  drain();
  EXPECT_TRUE(sink->writeEntry(stamp + "after the stall\n"));
  drain();
  sink.reset();  // joins the writer
  close(fds[0]);
  close(fds[1]);

  // Kept entries arrive whole and in order; each run of dropped ones is
  // counted in a line before the next kept entry, the last one before the
  // entry written after the stall.
  std::vector<std::string> lines;
  for (size_t from = 0, nl; (nl = got.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(got.substr(from, nl - from));
  }
  ASSERT_GE(lines.size(), 3u);
  int kept = 0, dropped = 0, last = -1;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    int n = -1;
    if (sscanf(lines[i].c_str(), (stamp + "entry %d").c_str(), &n) == 1) {
      EXPECT_GT(n, last);
      last = n;
      ++kept;
    } else {
      ASSERT_EQ(sscanf(lines[i].c_str(), (stamp + "%d log lines dropped").c_str(), &n), 1) << lines[i];
      EXPECT_EQ(lines[i], stamp + fmt::format("{} log lines dropped", n));
      dropped += n;
    }
  }
  EXPECT_EQ(kept + dropped, 20000);
  EXPECT_GT(dropped, 0);
  // Drops at the end of the burst are counted before the entry after it;
  // when the writer freed room just in time, the burst's last entry was kept.
  const std::string& beforeLast = lines[lines.size() - 2];
  EXPECT_TRUE(beforeLast.find("log lines dropped") != std::string::npos || beforeLast == stamp + "entry 19999")
      << beforeLast;
  EXPECT_EQ(lines.back(), stamp + "after the stall");
}

TEST(QueuedFdSink, StalledReaderNeverBlocksAndDropsAreCounted) {
  for (const std::string stamp : {"2026/12/15 10:00:00 ", ""}) {
    SCOPED_TRACE("stamp \"" + stamp + "\"");
    stalledReader(stamp);
  }
}

TEST(QueuedFdSink, ABurstOfEntriesIsWrittenInAFewWritesAndAQuietEntryWakesTheWriter) {
  // A packet socket keeps each write apart, so the reader sees how many there were.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  auto sink = queuedFdSink(fds[1], 1 << 20);
  const std::string stamp = "2026/12/15 10:00:00 ";
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    std::string entry = stamp + fmt::format("entry {:03}\n", i);
    expected += entry;
    sink->writeEntry(entry);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string got;
  int writes = 0;
  char buf[1 << 17];
  while (got.size() < expected.size()) {
    ssize_t n = recv(fds[0], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
    ++writes;
  }
  EXPECT_EQ(got, expected);
  EXPECT_LE(writes, 20) << "entries that came together were written one by one";

  // Once quiet, the writer sleeps; an entry then wakes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sink->writeEntry(stamp + "alone\n");
  ssize_t n = recv(fds[0], buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), stamp + "alone\n");
  sink.reset();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace cv
