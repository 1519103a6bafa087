#include "os/console.h"

#include "support/process.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace cv {
namespace {

using namespace std::chrono_literals;

// Points PATH at a folder with a stand-in xdg-open for one test.
class OpenBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    report_ = dir_.path() + "/report";
    setenv("CV_BROWSER_REPORT", report_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    unsetenv("CV_BROWSER_REPORT");
  }
  void installFakeXdgOpen() {
    // Reports its arguments, its standard input and whether it leads its own
    // session, then lingers so that a caller that waits would be noticed.
    std::string script =
        "#!/bin/sh\n"
        "{ echo \"$#\"; echo \"$1\"; readlink /proc/$$/fd/0; cut -d' ' -f6 /proc/$$/stat; echo $$; } "
        "> \"$CV_BROWSER_REPORT.tmp\" && mv \"$CV_BROWSER_REPORT.tmp\" \"$CV_BROWSER_REPORT\"\n"
        "sleep 5\n";
    std::string file = dir_.write("xdg-open", script);
    chmod(file.c_str(), 0755);
    setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  std::vector<std::string> waitForReport() {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(report_);
      if (in) {
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  cvtest::TempDir dir_;
  std::string savedPath_;
  std::string report_;
};

TEST_F(OpenBrowser, StartsXdgOpenDetachedWithTheAddressAsOneArgument) {
  installFakeXdgOpen();
  // Shell syntax in the address must reach xdg-open untouched.
  std::string url = "http://127.0.0.1:1/launch?t=a b&x=$(touch pwned);'\"`id`";
  auto start = std::chrono::steady_clock::now();
  Error err = openBrowser(url);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(err) << err.text();
  EXPECT_LT(took, 3s);  // the stand-in runs for 5 seconds
  auto report = waitForReport();
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[0], "1");
  EXPECT_EQ(report[1], url);
  EXPECT_EQ(report[2], "/dev/null");
  EXPECT_EQ(report[3], report[4]) << "xdg-open does not lead its own session";
}

TEST_F(OpenBrowser, MissingXdgOpenIsAnError) {
  setenv("PATH", dir_.path().c_str(), 1);  // an empty folder
  Error err = openBrowser("http://127.0.0.1:1/");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("xdg-open"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace cv
