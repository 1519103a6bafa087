// The setup page as the Windows build serves it.

#include "setup/servedpage.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(ServedPage, NamesWindowsAndItsPromptNotTheLinuxOnes) {
  const std::string_view page = servedSetupPage();
  for (const char* text : {
           "Windows asks for administrator rights. Select Yes in the Windows prompt.",
           "Windows asks once for administrator rights. The gateway then runs in the background and starts with the "
           "computer.",
           "The gateway is installed as a Windows service. This takes a few seconds.",
           "Start the gateway program again: double-click corvellan-gateway.exe, or run",
           "Double-click the gateway program again:",
       }) {
    EXPECT_NE(page.find(text), std::string_view::npos) << text;
  }
  for (const char* text : {"password prompt", "administrator password", "system service", "in a terminal"}) {
    EXPECT_EQ(page.find(text), std::string_view::npos) << text;
  }
}

}  // namespace
}  // namespace cv
