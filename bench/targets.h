#pragma once

namespace bench {

// Runs the target side (sink, source, echo) until standard input ends.
int runTargets();

}  // namespace bench
