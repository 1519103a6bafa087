#include "base/timefmt.h"

#include "base/timefmt_fixture.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(UtcCalendar, GivesTheUtcFieldsOfThatMoment) {
  std::tm utc = utcCalendar(kSummer - 1);
  EXPECT_EQ(utc.tm_year, 124);
  EXPECT_EQ(utc.tm_mon, 5);
  EXPECT_EQ(utc.tm_mday, 30);
  EXPECT_EQ(utc.tm_hour, 23);
  EXPECT_EQ(utc.tm_min, 59);
  EXPECT_EQ(utc.tm_sec, 59);
}

TEST(Rfc3339, UtcToTheSecondLeavesTheFractionOut) {
  EXPECT_EQ(rfc3339UtcSeconds(at(kSummer, 900000000)), "2024-07-01T00:00:00Z");
  EXPECT_EQ(rfc3339UtcSeconds(at(kWinter) - std::chrono::nanoseconds(1)), "2023-12-31T23:59:59Z");
}

}  // namespace
}  // namespace cv
