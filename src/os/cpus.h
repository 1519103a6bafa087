// How many processors this process may run on.
#pragma once

namespace cv {

// The CPUs in this process's affinity mask, which `taskset`, cgroup cpusets
// and container limits narrow; the machine's count when the mask cannot be
// read. At least 1.
unsigned usableCpus();

}  // namespace cv
