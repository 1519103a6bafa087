// A request to stop: on Linux SIGTERM, SIGINT and SIGHUP (a service
// manager's stop, Ctrl-C in a terminal, a closed terminal; the service takes
// SIGHUP as a reload instead); on Windows the
// console's Ctrl-C, Ctrl-Break, closed window and shutdown events.
#pragma once

#include <functional>

namespace cv {

// On Linux, blocks the three signals in the calling thread, and so in every
// thread started after it (call it before any other thread starts), and
// takes them on a thread of its own; on Windows, installs the console control
// handler. The first request runs the action of the moment with the signal's
// number (on Windows the console event's), on a thread of its own; the
// program ends with code 0 when the action returns. A second one ends the
// program at once with code 1. Children started through spawnProcess get the
// signals back.
void takeStopSignals();
// The action for a stop request; without one, the program ends with code 1.
void setStopAction(std::function<void(int signal)> action);
// On Linux, makes SIGHUP run `action` (on a thread of its own) instead of
// being a stop request: a service reloads. A hang-up while the action runs
// runs it once more after it; one during a stop is ignored. An empty action
// makes SIGHUP a stop request again. Windows has no hang-up: nothing happens.
void setHangUpAction(std::function<void()> action);

}  // namespace cv
