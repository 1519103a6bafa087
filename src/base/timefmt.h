// RFC 3339 time texts used in JSON.
#pragma once

#include <chrono>
#include <string>

namespace cv {

// Local time with up to nine fractional digits (trailing zeros dropped) and
// the zone offset, "Z" when the local zone is UTC.
std::string rfc3339Local(std::chrono::system_clock::time_point t);
// UTC to the second, ending in "Z".
std::string rfc3339UtcSeconds(std::chrono::system_clock::time_point t);

}  // namespace cv
