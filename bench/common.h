// Small helpers shared by the benchmark driver and its target process:
// processes, CPU time, statistics. Sockets, WebSocket framing and the memory
// and descriptor counts come from the test-support library.
#pragma once

#include "support/procfs.h"
#include "support/sockets.h"
#include "support/websocket.h"

#include "pattern.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// From the test-support library.
using cvtest::connectLoopback;
using cvtest::FrameReader;
using cvtest::frameHeader;
using cvtest::kBinary;
using cvtest::kFin;
using cvtest::kPong;
using cvtest::kText;
using cvtest::localPort;
using cvtest::openFds;
using cvtest::requestHeader;
using cvtest::residentKiB;
using cvtest::sendAll;
using cvtest::serverFrame;
using cvtest::setNoDelay;
using cvtest::setNonBlocking;
using cvtest::switchingProtocols;

[[noreturn]] void die(const std::string& what);  // prints what and errno text, exits 2

// Raises the soft open-file limit to the hard limit; returns the new soft limit.
long raiseFileLimit();

int listenLoopback(int backlog);  // 127.0.0.1, port 0; dies on failure

// Starts `argv` with standard input and output on the given descriptors
// (-1: /dev/null) and standard error on `errFile` ("" : /dev/null).
// `softFileLimit` > 0 lowers the child's soft open-file limit first; `env`
// holds "NAME=value" entries added to the environment.
int spawn(const std::vector<std::string>& argv, int in, int out, const std::string& errFile, long softFileLimit = 0,
          const std::vector<std::string>& env = {});
void stopProcess(int pid);  // SIGTERM, then reaps it (SIGKILL after 5 s)
void forgetChild(int pid);  // reaped elsewhere: die() must not signal it

double cpuSeconds(int pid);  // of process `pid`, user + system

// Percentile (0..100) of the samples, nearest rank; sorts them.
double percentile(std::vector<double>& samples, double p);
double median(std::vector<double> samples);

double secondsSince(Clock::time_point t);

}  // namespace bench
