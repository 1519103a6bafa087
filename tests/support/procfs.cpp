#include "support/procfs.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>

namespace cvtest {

int openFds(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    // Leaves out "." and ".."; the descriptors themselves are entries with numeric names.
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

namespace {

long statusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

long residentKiB(int pid) { return statusKiB(pid, "VmRSS:"); }

long peakResidentKiB(int pid) { return statusKiB(pid, "VmHWM:"); }

bool resetPeakResident(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

long unacknowledgedBytes(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // "  sl: 0100007F:PORT 0100007F:PORT ST TXQUEUE:RXQUEUE ...", numbers in hex
    unsigned localPort = 0, state = 0;
    unsigned long txQueue = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %lx:%*x", &localPort, &state, &txQueue) != 3) continue;
    // State 1 is an established connection, so a listener on the same port is passed over.
    if (localPort == static_cast<unsigned>(port) && state == 1) return static_cast<long>(txQueue);
  }
  return -1;
}

}  // namespace cvtest
