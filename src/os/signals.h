// SIGTERM, SIGINT and SIGHUP as a request to stop: a service manager's stop,
// Ctrl-C in a terminal, a closed terminal.
#pragma once

#include <functional>

namespace cv {

// Blocks the three signals in the calling thread, and so in every thread
// started after it (call it before any other thread starts), and takes them
// on a thread of its own. The first one runs the action of the moment with
// the signal's number, on a thread of its own; the program ends with code 0
// when the action returns. A second one ends the program at once with code
// 1. Children started through spawnProcess get the signals back.
void takeStopSignals();
// The action for a stop request; without one, the program ends with code 1.
void setStopAction(std::function<void(int signal)> action);

}  // namespace cv
