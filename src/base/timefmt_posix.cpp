#include "base/timefmt.h"

namespace cv {

std::tm localCalendar(std::time_t t, long& utcOffset) {
  std::tm tm{};
  localtime_r(&t, &tm);
  utcOffset = tm.tm_gmtoff;
  return tm;
}

std::tm utcCalendar(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace cv
