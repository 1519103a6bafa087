#include "os/spawn.h"

#include "support/process.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace cv {
namespace {

// Runs a shell command through spawnProcess with its standard output in a
// pipe; the output and the wait status.
struct Ran {
  std::string out;
  int status = -1;
  pid_t pid = -1;
};

Ran runShell(const std::string& command, SpawnOptions options = {}) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  options.program = "/bin/sh";
  options.args = {"-c", command};
  options.stdoutFd = fds[1];
  Ran r;
  Error err = spawnProcess(options, r.pid);
  close(fds[1]);
  EXPECT_FALSE(err) << err.text();
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (!err) r.status = waitForExit(r.pid);
  return r;
}

TEST(Spawn, ChildGetsTheStandardDescriptorsOnly) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // ls straight to the output: a pipeline or a redirection would have the
  // shell itself hold more descriptors while ls looks.
  Ran r = runShell("ls -1 /proc/$$/fd; readlink /proc/$$/fd/0");
  close(leaked);
  std::istringstream lines(r.out);
  std::set<std::string> fds;
  std::string stdinTarget;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '/') stdinTarget = line;
    else fds.insert(line);
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << r.out;
  EXPECT_EQ(stdinTarget, "/dev/null");
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST(Spawn, ExitStatusAndSignalsReachTheCaller) {
  Ran exited = runShell("exit 7");
  EXPECT_TRUE(WIFEXITED(exited.status));
  EXPECT_EQ(WEXITSTATUS(exited.status), 7);
  // The gateway ignores SIGPIPE; a child gets the default back, so a write
  // to a closed pipe (SIGPIPE) ends it.
  signal(SIGPIPE, SIG_IGN);
  Ran piped = runShell("kill -PIPE $$");
  signal(SIGPIPE, SIG_DFL);
  EXPECT_TRUE(WIFSIGNALED(piped.status));
  EXPECT_EQ(WTERMSIG(piped.status), SIGPIPE);
}

TEST(Spawn, GroupAndSessionAsAsked) {
  struct Case {
    SpawnOptions::Group group;
    bool leadsGroup;
    bool leadsSession;
  };
  for (const Case& c : {Case{SpawnOptions::Group::kInherit, false, false},
                        Case{SpawnOptions::Group::kNewGroup, true, false},
                        Case{SpawnOptions::Group::kNewSession, true, true}}) {
    SpawnOptions o;
    o.group = c.group;
    // Fields 5 and 6 of /proc/PID/stat: process group and session.
    Ran r = runShell("set -- $(cut -d' ' -f5,6 /proc/$$/stat); echo \"$$ $1 $2\"", o);
    int pid = 0, pgrp = 0, sid = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "%d %d %d", &pid, &pgrp, &sid), 3) << r.out;
    EXPECT_EQ(pid == pgrp, c.leadsGroup) << r.out;
    EXPECT_EQ(pid == sid, c.leadsSession) << r.out;
  }
}

TEST(Spawn, SearchesThePathOnlyWhenAsked) {
  SpawnOptions o;
  o.program = "true";
  pid_t pid = -1;
  Error err = spawnProcess(o, pid);
  EXPECT_EQ(err.text(), "fork/exec true: No such file or directory");
  EXPECT_EQ(err.sys().value(), ENOENT);
  o.searchPath = true;
  ASSERT_FALSE(spawnProcess(o, pid));
  EXPECT_EQ(waitForExit(pid), 0);
}

TEST(Spawn, WorkingFolderAndInput) {
  cvtest::TempDir dir;
  std::string input = dir.write("in", "from the file\n");
  int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SpawnOptions o;
  o.workDir = dir.path();
  o.stdinFd = fd;
  Ran r = runShell("pwd; cat", o);
  close(fd);
  EXPECT_EQ(r.out, dir.path() + "\nfrom the file\n");
}

}  // namespace
}  // namespace cv
