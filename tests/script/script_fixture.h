// Shared pieces of the script runner tests: the stand-in script host, scoped
// environment variables, and checks on files.
#pragma once

#include "base/log.h"
#include "support/environment.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace cvtest {

using namespace std::chrono_literals;

// The folder that SystemRoot names in these tests: it holds the stand-in
// System32/cscript.exe, which runs the script's text as shell commands.
// Absolute on the system the tests run on: on Windows the source folder's
// path has no drive, and a path without one does not count as absolute.
inline std::string scriptHostRoot() {
  return std::filesystem::absolute(std::string(TEST_SOURCE_DIR) + "/fixtures/script").generic_string();
}

// A shell command for the stand-in host that writes `text` as UTF-16LE (the
// script host's output form).
inline std::string printUTF16(const std::string& text) {
  return "printf '%s' '" + text + "' | iconv -f UTF-8 -t UTF-16LE";
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until the file exists and holds a whole line; returns its text.
inline std::string waitForLine(const std::string& path, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    std::string text = readText(path);
    if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

// Collects log entries while it is the logger's output.
class LogCapture : public cv::LogSink {
 public:
  bool writeEntry(std::string_view entry) override {
    std::lock_guard lock(mu_);
    text_ += entry;
    return true;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace cvtest
