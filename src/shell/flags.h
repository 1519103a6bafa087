// Command-line flags in the familiar "-name value" style: one or two dashes,
// "-name=value", boolean flags that never take the next argument, the last
// value winning, and parsing that stops at the first positional argument, at
// a lone "-" or after "--".
#pragma once

#include "base/error.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// Returned by FlagSet::parse for -h, -help, --h and --help (after the usage
// routine has run).
extern const Error errHelp;

// The boolean words a "-flag=value" accepts: 1 t T true TRUE True and
// 0 f F false FALSE False.
bool parseBoolWord(std::string_view word, bool& out);

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // Messages go to `output`; standard error when none is given.
  explicit FlagSet(std::string name, Output output = {});

  void stringVar(std::string* target, std::string name, std::string value, std::string help);
  void boolVar(bool* target, std::string name, bool value, std::string help);
  // Replaces the help routine (run for help requests and after every error).
  void setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses `args`. On an error the message and a line break are written to
  // the output, then the usage routine runs, and the error is returned.
  Error parse(const std::vector<std::string>& args);
  // Arguments left after parsing.
  const std::vector<std::string>& args() const { return args_; }

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* str = nullptr;
    bool* boolean = nullptr;
  };
  const Flag* find(std::string_view name) const;
  Error fail(std::string message);
  // Parses one flag; false when the flags have ended.
  bool parseOne(Error& err);

  std::string name_;
  Output output_;
  std::function<void()> usage_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace cv
