#include "base/log.h"

#include "support/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
  std::tm tm = *std::localtime(&now);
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

// The journal's copy: the text alone, and the ring beside it still stamped.
TEST_F(Logger, UnstampedSinkGetsTheTextWithoutTheDateAndTime) {
  auto journal = std::make_shared<Capture>();
  auto stamped = std::make_shared<Capture>();
  setLogOutput(fanOutSink({stamped, unstampedSink(journal)}));
  logLine("2026/12/15 10:00:00 looks stamped");
  ASSERT_EQ(journal->entries.size(), 1u);
  EXPECT_EQ(journal->entries[0], "2026/12/15 10:00:00 looks stamped\n");
  EXPECT_EQ(textOf(stamped->entries[0]), journal->entries[0]);
  // Entries that have no stamp pass whole.
  for (const char* entry : {"no stamp\n", "2026/12/15 10:00:0x almost\n", "2026/12/15\n", ""}) {
    journal->entries.clear();
    EXPECT_TRUE(unstampedSink(journal)->writeEntry(entry));
    ASSERT_EQ(journal->entries.size(), 1u);
    EXPECT_EQ(journal->entries[0], entry);
  }
}

TEST_F(Logger, RingKeepsEntriesThatStandardErrorCannotTake) {
  setLogOutput(stderrAndRingSink());
  int saved = dup(STDERR_FILENO);
  cvtest::TempDir dir;
  int readOnly = open(dir.write("read-only", "").c_str(), O_RDONLY);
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
