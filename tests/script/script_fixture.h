// Shared pieces of the script runner tests: the stand-in script host, scoped
// environment variables, and checks on processes and files.
#pragma once

#include "base/log.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>

namespace cvtest {

using namespace std::chrono_literals;

// The folder that SystemRoot names in these tests: it holds the stand-in
// System32/cscript.exe, which runs the script's text as shell commands.
inline std::string scriptHostRoot() { return std::string(TEST_SOURCE_DIR) + "/fixtures/script"; }

// Sets (or, with nothing, removes) an environment variable until the end of
// the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

// True when no process has this number any more (an unreaped zombie, whose
// parent is gone, counts as gone).
inline bool processGone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

inline bool waitGone(int pid, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return processGone(pid);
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
