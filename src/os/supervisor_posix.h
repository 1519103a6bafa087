// The supervisor of one script run: this program started again, through
// /proc/self/exe, with the arguments that supervisorArguments() makes. It
// starts the interpreter and is the child subreaper of the run, so every
// process the script starts stays its descendant however it detaches; it
// ends them all when the gateway asks, when the gateway goes away, or when
// it is told to end. Its standard input is a socket to the gateway, its
// standard output and error the run's output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv {

// The supervisor's arguments (after the program name).
std::vector<std::string> supervisorArguments(const std::string& workDir, const std::string& program,
                                             const std::vector<std::string>& args);

// What the supervisor reports on the socket, in this order: kStarted or
// kNotStarted, then kEnded; then the socket ends with the supervisor, once
// no process of the run is left.
struct SupervisorReport {
  enum Kind : int32_t {
    kStarted = 1,     // value: the interpreter's process id
    kNotStarted = 2,  // value: the errno of the failed start
    kEnded = 3,       // value: the interpreter's wait status
  };
  int32_t kind = 0;
  int32_t value = 0;
};

// The byte the gateway sends to have every process of the run killed. The
// end of the socket (the gateway ended) does the same.
inline constexpr char kKillRequest = 'k';

}  // namespace cv
