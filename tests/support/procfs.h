// Readings of another process from /proc, for leak checks and benchmarks.
#pragma once

namespace cvtest {

// Number of open file descriptors of process `pid`, or -1.
int openFds(int pid);
// Resident memory of process `pid` in KiB (VmRSS), or -1.
long residentKiB(int pid);
// The most resident memory of process `pid` since it started or since
// resetPeakResident() (VmHWM), in KiB, or -1.
long peakResidentKiB(int pid);
bool resetPeakResident(int pid);
// Bytes sent and not yet acknowledged on the established IPv4 TCP connection
// whose local port is `port`, in this network namespace; -1 when there is none.
long unacknowledgedBytes(int port);

}  // namespace cvtest
