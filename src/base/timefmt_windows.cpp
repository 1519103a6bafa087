#include "base/timefmt.h"

namespace cv {

std::tm localCalendar(std::time_t t, long& utcOffset) {
  std::tm tm{};
  localtime_s(&tm, &t);
  // The local calendar read as UTC is ahead of `t` by the zone's offset at
  // that moment, summer time included.
  std::tm asUtc = tm;
  std::time_t shifted = _mkgmtime(&asUtc);
  utcOffset = shifted == static_cast<std::time_t>(-1) ? 0 : static_cast<long>(shifted - t);
  return tm;
}

std::tm utcCalendar(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

}  // namespace cv
