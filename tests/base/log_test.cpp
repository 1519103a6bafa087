#include "base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <regex>
#include <thread>
#include <unistd.h>

namespace cv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LogRing, JoinsPartialWritesIntoLines) {
  logRing ring(300);
  ring.Write("abc");
  EXPECT_THAT(ring.snapshot(), IsEmpty());
  EXPECT_EQ(ring.Write("def\nghi\n"), 8u);
  EXPECT_THAT(ring.snapshot(), ElementsAre("abcdef", "ghi"));
  ring.Write("\n\nx");  // empty pieces are empty lines; "x" waits
  EXPECT_THAT(ring.snapshot(), ElementsAre("abcdef", "ghi", "", ""));
  ring.Write("y\n");
  EXPECT_THAT(ring.snapshot(), ElementsAre("abcdef", "ghi", "", "", "xy"));
}

TEST(LogRing, KeepsTheNewestMaxLinesInOrder) {
  logRing ring(300);
  for (int i = 1; i <= 301; ++i) ring.Write("line " + std::to_string(i) + "\n");
  auto lines = ring.snapshot();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 301");

  // Wrapping more than once keeps the order: one write of many lines too.
  logRing small(3);
  small.Write("1\n2\n3\n4\n5\n6\n7\n");
  EXPECT_THAT(small.snapshot(), ElementsAre("5", "6", "7"));
  small.Write("8\n");
  EXPECT_THAT(small.snapshot(), ElementsAre("6", "7", "8"));
}

TEST(LogRing, SnapshotIsACopy) {
  logRing ring(2);
  ring.Write("a\n");
  auto before = ring.snapshot();
  ring.Write("b\nc\n");
  EXPECT_THAT(before, ElementsAre("a"));
  EXPECT_THAT(ring.snapshot(), ElementsAre("b", "c"));
}

// Records every write; fails when told to.
class Capture : public LogSink {
 public:
  explicit Capture(bool ok = true) : ok_(ok) {}
  bool writeEntry(std::string_view entry) override {
    std::lock_guard lock(mu);
    entries.emplace_back(entry);
    return ok_;
  }
  std::mutex mu;
  std::vector<std::string> entries;

 private:
  bool ok_;
};

// Restores the process-wide log output after each test.
class Logger : public ::testing::Test {
 protected:
  void TearDown() override {
    setLogOutput(stderrAndRingSink());
    debugMode = false;
  }
};

// The time stamp has a fixed length; only it goes through the regular
// expression, whose matcher recurses once per character of what it takes.
std::string textOf(const std::string& entry) {
  static const std::regex stamp(logTimestampPattern);
  constexpr size_t kStampLength = 20;  // "2006/01/02 15:04:05 "
  if (entry.size() < kStampLength || !std::regex_match(entry.substr(0, kStampLength), stamp)) {
    return "<no timestamp: " + entry + ">";
  }
  return entry.substr(kStampLength);
}

TEST_F(Logger, OneWritePerEntryWithTimestampAndOneLineBreak) {
  auto capture = std::make_shared<Capture>();
  setLogOutput(capture);
  logLine("hello");
  logf("two {} {}", "lines\n", 2);
  logLine("ends with break\n");
  ASSERT_EQ(capture->entries.size(), 3u);
  EXPECT_EQ(textOf(capture->entries[0]), "hello\n");
  EXPECT_EQ(textOf(capture->entries[1]), "two lines\n 2\n");
  EXPECT_EQ(textOf(capture->entries[2]), "ends with break\n");
}

TEST_F(Logger, AnEntryLongerThanTheLimitIsCutAndMarkedInEveryOutput) {
  auto capture = std::make_shared<Capture>();
  auto ring = std::make_shared<logRing>(10);
  setLogOutput(fanOutSink({capture, ring}));
  const std::string whole(kMaxEntryText, 'w');
  logLine(whole);
  logLine(std::string(1 << 20, 'c') + "\n");
  const std::string cut = std::string(kMaxEntryText, 'c') + " ... (cut, 1048577 bytes in all)";
  ASSERT_EQ(capture->entries.size(), 2u);
  EXPECT_EQ(textOf(capture->entries[0]), whole + "\n");
  auto lines = ring->snapshot();
  ASSERT_EQ(lines.size(), 2u);
  // Sizes first: the pattern would take a megabyte apart character by character.
  ASSERT_LT(capture->entries[1].size(), 2 * kMaxEntryText);
  ASSERT_LT(lines[1].size(), 2 * kMaxEntryText);
  EXPECT_EQ(textOf(capture->entries[1]), cut + "\n");
  EXPECT_EQ(textOf(lines[1]), cut);
}

TEST_F(Logger, TimestampIsLocalTimeNow) {
  auto capture = std::make_shared<Capture>();
  setLogOutput(capture);
  std::time_t now = std::time(nullptr);
  logLine("x");
  std::tm tm{};
  localtime_r(&now, &tm);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y/%m/%d %H:%M", &tm);  // minutes: robust at a second boundary
  EXPECT_EQ(capture->entries.at(0).substr(0, 16), expected);
}

TEST_F(Logger, DebugLogOnlyWithDebugMode) {
  auto capture = std::make_shared<Capture>();
  setLogOutput(capture);
  debugLog("hidden {}", 1);
  EXPECT_THAT(capture->entries, IsEmpty());
  debugMode = true;
  debugLog("shown {}", 2);
  ASSERT_EQ(capture->entries.size(), 1u);
  EXPECT_EQ(textOf(capture->entries[0]), "[DEBUG] shown 2\n");
}

TEST_F(Logger, FanOutGivesEverySinkTheEntryAndReportsAFailure) {
  auto failing = std::make_shared<Capture>(false);
  auto after = std::make_shared<Capture>();
  auto sink = fanOutSink({failing, after});
  EXPECT_FALSE(sink->writeEntry("x\n"));
  EXPECT_EQ(failing->entries.size(), 1u);
  EXPECT_EQ(after->entries.size(), 1u);
}

TEST_F(Logger, RingKeepsEntriesThatStandardErrorCannotTake) {
  setLogOutput(stderrAndRingSink());
  int saved = dup(STDERR_FILENO);
  int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  dup2(readOnly, STDERR_FILENO);  // writes to it fail
  logLine("entry while standard error fails");
  flushLog();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(readOnly);

  auto lines = recentLogs.snapshot();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(textOf(lines.back() + "\n"), "entry while standard error fails\n");
}

// A reader that stops reading holds up nobody: entries past the queue's
// limit are dropped and counted, and the count is written before the next
// entry once there is room again.
TEST(QueuedFdSink, StalledReaderNeverBlocksAndDropsAreCounted) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto sink = queuedFdSink(fds[1], 4096);
  const std::string stamp = "2026/12/15 10:00:00 ";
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
    if (sscanf(lines[i].c_str(), "2026/12/15 10:00:00 entry %d", &n) == 1) {
      EXPECT_GT(n, last);
      last = n;
      ++kept;
    } else {
      ASSERT_EQ(sscanf(lines[i].c_str(), "2026/12/15 10:00:00 %d log lines dropped", &n), 1) << lines[i];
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

TEST_F(Logger, ConcurrentEntriesStayWhole) {
  auto capture = std::make_shared<Capture>();
  setLogOutput(capture);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logf("thread {} entry {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(capture->entries.size(), 800u);
  static const std::regex whole(std::string(logTimestampPattern) + "thread [0-3] entry [0-9]+\n$");
  for (auto& e : capture->entries) EXPECT_TRUE(std::regex_match(e, whole)) << e;
}

}  // namespace
}  // namespace cv
