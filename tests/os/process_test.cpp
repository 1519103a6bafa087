/*
 * Checks the line queue between threads, the reader that fills it from a descriptor, the raised
 * open-file limit, and how the program ends after an internal error. A send on the queue waits for
 * a receiver, so these tests put one side on a second thread. The panic tests arm the handlers
 * inside a child process and compare its exit code and its standard error with a pattern. The last
 * test runs a child on a terminal and answers its prompt.
 */
#include "os/process.h"

#include "base/log.h"
#include "support/process.h"

#include <atomic>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(LineQueue, SendReturnsOnlyOnceALineIsTaken) {
  LineQueue q;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    q.send("hello");
    sent = true;
  });
  // Gives the sender time to get into send(). Without the pause the next check could pass merely
  // because the thread had not started.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);  // no buffer: nobody has taken it yet
  EXPECT_EQ(q.receive(), "hello");
  // The flag is set after send() returns, which may be later than receive() returns here, so it is
  // read only after the join.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(LineQueue, EachLineGoesToOneReceiverAndCloseWakesTheRest) {
  LineQueue q;
  // Sized up front so that each thread writes a slot of its own and no lock is needed; the slots
  // are read after the joins.
  std::vector<std::optional<std::string>> got(3);
  std::vector<std::thread> receivers;
  for (int i = 0; i < 3; ++i) receivers.emplace_back([&, i] { got[i] = q.receive(); });
  EXPECT_TRUE(q.send("a"));
  EXPECT_TRUE(q.send("b"));
  // Both sends have returned, so both lines are already taken and exactly one receiver is left for
  // close() to wake with nullopt.
  q.close();
  for (auto& r : receivers) r.join();
  std::vector<std::string> lines;
  int closed = 0;
  for (auto& g : got) {
    if (g) lines.push_back(*g);
    else ++closed;
  }
  // Which receiver gets which line depends on scheduling, so the order is not checked.
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre("a", "b"));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(q.receive(), std::nullopt);
  EXPECT_FALSE(q.send("late"));
}

TEST(ReadLines, TrimsLinesAndDropsTheUnfinishedLastOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string longLine(10000, 'z');  // longer than the read buffer
  std::string input = "one\r\n  two \t\n\n" + longLine + "\nlast without break";
  LineQueue q;
  std::thread reader([&] { readLines(fds[0], q); });
  // Nothing is received until this write is done, and the reader meanwhile waits in its first
  // send. The roughly 10,000 bytes must therefore fit into the pipe's buffer along with what the
  // reader has taken.
  writeAll(fds[1], input);
  close(fds[1]);
  EXPECT_EQ(q.receive(), "one");
  EXPECT_EQ(q.receive(), "two");
  // An empty line arrives as an empty string, which is distinct from the nullopt of a closed
  // queue.
  EXPECT_EQ(q.receive(), "");
  EXPECT_EQ(q.receive(), longLine);
  EXPECT_EQ(q.receive(), std::nullopt);
  reader.join();
  close(fds[0]);
}

TEST(ReadLines, EndOfInputClosesTheQueueAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  LineQueue q;
  std::thread reader([&] { readLines(fds[0], q); });
  EXPECT_EQ(q.receive(), std::nullopt);
  reader.join();
  close(fds[0]);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Leaves clear room between the lowered soft limit of 256 and the hard limit, so that a raise
  // can be seen.
  if (before.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  long reported = raiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // RLIM_INFINITY has no matching positive long, so the returned number is compared only for a
  // finite limit.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(reported, static_cast<long>(before.rlim_max));
  }
}

// The handlers end the process, so each case runs in a child process.
class PanicDeath : public ::testing::Test {
 protected:
  // This style starts the test binary afresh for the child instead of continuing in a bare fork,
  // which matters because other tests here start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The regular expression of an internal-error message that continues with `rest`.
std::string internalError(std::string_view rest) {
  // The text has no anchors, so it may match anywhere in the output. `rest` is used as a regular
  // expression too, so callers escape parentheses and the like.
  std::string re = "The gateway stopped because of an internal error: ";
  re.append(rest);
  return re;
}

TEST_F(PanicDeath, ExitWithErrorLogsOneEntryAndExitsWith1) {
  // Anchored at both ends: the child may print nothing besides this one entry.
  EXPECT_EXIT(exitWithError("Something failed.\n\nDetails."), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Something failed\\.\n\nDetails\\.\n$");
}

TEST_F(PanicDeath, RunGuardedTurnsAnExceptionIntoTheInternalErrorMessage) {
  EXPECT_EXIT(
      {
        armPanicHandlers();
        runGuarded([] { throw std::runtime_error("boom"); });
      },
      ::testing::ExitedWithCode(1), internalError("std::runtime_error: boom\n  #0 .*\n  #1 "));
}

// There is no runGuarded() here. An exception that leaves a std::thread function ends in
// std::terminate, so the report depends on armPanicHandlers() alone.
TEST_F(PanicDeath, ExceptionNobodyCatchesInAThread) {
  EXPECT_EXIT(
      {
        armPanicHandlers();
        std::thread([] { throw std::logic_error("unexpected state"); }).join();
      },
      ::testing::ExitedWithCode(1), internalError("std::logic_error: unexpected state\n  #0 "));
}

// An int has no what(), so the message has to name the type instead.
TEST_F(PanicDeath, ExceptionOfAnyType) {
  EXPECT_EXIT(
      {
        armPanicHandlers();
        runGuarded([] { throw 42; });
      },
      ::testing::ExitedWithCode(1), internalError("exception of type int\n"));
}

TEST_F(PanicDeath, FatalSignals) {
  struct Case {
    int sig;
    const char* name;
  };
  for (Case c : {Case{SIGSEGV, "SIGSEGV"}, Case{SIGBUS, "SIGBUS"}, Case{SIGFPE, "SIGFPE"}, Case{SIGILL, "SIGILL"},
                 Case{SIGABRT, "SIGABRT"}}) {
    EXPECT_EXIT(
        {
          armPanicHandlers();
          raise(c.sig);
        },
        ::testing::ExitedWithCode(1),
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + internalError("signal ") + c.name +
            " .*\n  #0 .*\\[0x[0-9a-f]+\\]\n$")
        << c.name;
  }
}

// The target is volatile so that the store through it is not dropped as a dead write.
volatile int* nullTarget = nullptr;

TEST_F(PanicDeath, NullPointerWrite) {
  EXPECT_EXIT(
      {
        armPanicHandlers();
        *nullTarget = 1;
      },
      ::testing::ExitedWithCode(1), internalError("signal SIGSEGV \\(segmentation violation\\) at address 0x0\n"));
}

// Stays true; as an atomic read on each call it keeps the recursion from being provably endless
// for the compiler.
std::atomic<bool> keepRecursing{true};

int recurse(int depth) {
  // Uses up at least 1 KiB of stack per call. Reading frame[0] after the inner call keeps it from
  // becoming a tail call that reuses the frame.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (!keepRecursing) return frame[0];
  return recurse(depth + 1) + frame[0];
}

TEST_F(PanicDeath, StackOverflowIsReportedOnTheMainThread) {
  EXPECT_EXIT(
      {
        armPanicHandlers();
        recurse(0);
      },
      ::testing::ExitedWithCode(1), internalError("signal SIGSEGV"));
}

// A handler cannot run on a used-up stack, and an alternate signal stack belongs to a single
// thread. This case covers a second thread entered through runGuarded().
TEST_F(PanicDeath, StackOverflowIsReportedInAGuardedThread) {
  EXPECT_EXIT(
      {
        armPanicHandlers();
        std::thread([] { runGuarded([] { recurse(0); }); }).join();
      },
      ::testing::ExitedWithCode(1), internalError("signal SIGSEGV"));
}

// In a terminal opened for the program alone the signal report waits for
// Enter too, whether or not the standard-input reader thread is running.
TEST(FatalSignal, WaitsForEnterInItsOwnTerminal) {
  for (bool readerRunning : {false, true}) {
    cvtest::ProcessOptions o;
    o.stdinMode = cvtest::StdinMode::Terminal;
    o.newSession = true;
    cvtest::Process p(
        [readerRunning] {
          armPanicHandlers();
          if (readerRunning) stdinLines();
          raise(SIGSEGV);
        },
        o);
    const std::string prompt = "\nPress Enter to close this window...";
    // Waiting for the prompt first means that the 300 ms below measure a process that already
    // expects Enter.
    ASSERT_TRUE(p.waitForOutput([&](auto&, const std::string& err) { return err.ends_with(prompt); })) << p.err();
    EXPECT_FALSE(p.wait(300ms)) << "ended without waiting for Enter";
    p.writeStdin("\n");
    auto status = p.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1) << "reader thread running: " << readerRunning;
    // This is a plain search, not a pattern match; it works because the text passed here has no
    // escapes.
    EXPECT_NE(p.err().find(internalError("signal SIGSEGV")), std::string::npos);
  }
}

}  // namespace
}  // namespace cv
