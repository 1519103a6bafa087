// The crash report's text buffer, which the handlers fill without allocating.
#include "os/crashtext.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(CrashText, AddressesAndDatesAreWrittenWhole) {
  CrashText t;
  t.putNumber(0x140049415ull, 16, 1);  // above 32 bits, as Windows programs' addresses are
  t.put(" ");
  t.putNumber(7, 10, 3);
  t.put(" ");
  t.putDateTime(2027, 1, 1, 0, 5, 9);
  EXPECT_EQ(std::string_view(t.buf, t.len), "140049415 007 2027/01/01 00:05:09 ");
}

}  // namespace
}  // namespace cv
