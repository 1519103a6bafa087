#include "os/spawn.h"

#include <system_error>
#include <thread>

namespace cv {

void collectInBackground(pid_t pid) {
  try {
    std::thread([pid] { waitForExit(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is collected when the program ends.
  }
}

}  // namespace cv
