// The local zone set by POSIX TZ rules, which the Windows C runtime does not
// read; the portable cases are in timefmt_test.cpp.
#include "base/timefmt.h"

#include "base/timefmt_fixture.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace cv {
namespace {

// Sets the local zone for one test and puts the old one back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalCalendar, GivesTheZoneOffsetOfThatMomentSummerTimeIncluded) {
  LocalZone zone("EST5EDT,M3.2.0,M11.1.0");
  long offset = 0;
  std::tm winter = localCalendar(kWinter, offset);
  EXPECT_EQ(offset, -5 * 3600);
  EXPECT_EQ(winter.tm_hour, 19);
  EXPECT_EQ(winter.tm_mday, 31);
  std::tm summer = localCalendar(kSummer, offset);
  EXPECT_EQ(offset, -4 * 3600);
  EXPECT_EQ(summer.tm_hour, 20);
  std::tm utc = utcCalendar(kSummer);
  EXPECT_EQ(utc.tm_hour, 0);
  EXPECT_EQ(utc.tm_mon, 6);
}

TEST(Rfc3339, LocalTimeWithItsOffsetAndUtcToTheSecond) {
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", at(kWinter), "2024-01-01T00:00:00Z"},
      {"UTC0", at(kWinter, 120000000), "2024-01-01T00:00:00.12Z"},
      {"IST-5:30", at(kWinter, 1), "2024-01-01T05:30:00.000000001+05:30"},
      {"EST5EDT,M3.2.0,M11.1.0", at(kSummer), "2024-06-30T20:00:00-04:00"},
      {"EST5EDT,M3.2.0,M11.1.0", at(kWinter) - std::chrono::nanoseconds(1), "2023-12-31T18:59:59.999999999-05:00"},
  };
  for (const Case& c : cases) {
    LocalZone zone(c.tz);
    EXPECT_EQ(rfc3339Local(c.t), c.want) << c.tz;
  }
  LocalZone zone("IST-5:30");
  EXPECT_EQ(rfc3339UtcSeconds(at(kSummer, 900000000)), "2024-07-01T00:00:00Z");
}

}  // namespace
}  // namespace cv
