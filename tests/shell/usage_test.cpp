/*
 * Pins the size and layout of the usage text, so that an edit which shifts a column or adds a line
 * is noticed.
 */
#include "shell/usage.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace cv {
namespace {

TEST(Usage, TwelveLinesOf807BytesWithDescriptionsInColumn54) {
  EXPECT_EQ(usageText.size(), 807u);
  ASSERT_EQ(usageText.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in{std::string(usageText)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "corvellan Secure Gateway");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[10], "");
  // Index 53 is column 54, counted from 1.
  EXPECT_EQ(lines[7].find_first_not_of(' '), 53u);  // a continuation line
  EXPECT_EQ(lines[7].substr(53), "\"-\" reads the token from standard input");
  for (int i = 3; i <= 9; ++i) {
    // The length check must come first and stop the test, because the next lines index into the
    // string.
    ASSERT_GT(lines[i].size(), 54u) << i;
    EXPECT_EQ(lines[i][52], ' ') << "line " << i + 1;
    EXPECT_NE(lines[i][53], ' ') << "line " << i + 1;
  }
}

}  // namespace
}  // namespace cv
