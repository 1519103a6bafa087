// RFC 3339 time texts used in JSON.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace cv {

// Local time with up to nine fractional digits (trailing zeros dropped) and
// the zone offset, "Z" when the local zone is UTC.
std::string rfc3339Local(std::chrono::system_clock::time_point t);
// UTC to the second, ending in "Z".
std::string rfc3339UtcSeconds(std::chrono::system_clock::time_point t);

// The calendar time of `t` in the local zone, and the zone's offset from UTC
// at that moment in seconds (east positive).
std::tm localCalendar(std::time_t t, long& utcOffset);
// The calendar time of `t` in UTC.
std::tm utcCalendar(std::time_t t);

}  // namespace cv
