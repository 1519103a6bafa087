/*
 * Parses flags by consuming a working copy of the arguments from the front. Callers first register
 * targets with stringVar and boolVar, then call parse, which repeats parseOne until a positional
 * argument, the end of the list or an error stops it. Values are written straight into the targets
 * as they are read, so flags before an error have already taken effect. What remains in args_ is
 * the positional rest.
 */
#include "shell/flags.h"

#include "base/text.h"
#include "os/process.h"

#include <fmt/format.h>
#include <unistd.h>

namespace cv {

const Error errHelp = Error::make("flag: help requested");

bool parseBoolWord(std::string_view word, bool& out) {
  for (std::string_view w : {"1", "t", "T", "true", "TRUE", "True"}) {
    // The comma expression stores the value and then returns true. An unknown word leaves out
    // untouched.
    if (word == w) return out = true, true;
  }
  for (std::string_view w : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (word == w) return out = false, true;
  }
  return false;
}

FlagSet::FlagSet(std::string name, Output output) : name_(std::move(name)), output_(std::move(output)) {
  if (!output_) {
    output_ = [](std::string_view text) { writeAll(STDERR_FILENO, text); };
  }
  // The default routine captures this, so a copied or moved FlagSet would still call into the
  // original object.
  usage_ = [this] { output_(fmt::format("Usage of {}:\n", name_)); };
}

void FlagSet::stringVar(std::string* target, std::string name, std::string value, std::string help) {
  *target = std::move(value);
  // Exactly one of the two target pointers is set, and parseOne tells the flag's kind by it. The
  // target must outlive parsing.
  flags_.push_back({std::move(name), std::move(help), target, nullptr});
}

void FlagSet::boolVar(bool* target, std::string name, bool value, std::string help) {
  *target = value;
  flags_.push_back({std::move(name), std::move(help), nullptr, target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Error FlagSet::fail(std::string message) {
  output_(message + "\n");
  usage_();
  return Error::make(std::move(message));
}

Error FlagSet::parse(const std::vector<std::string>& args) {
  args_ = args;
  Error err;
  // parseOne returns false both at the normal end and on failure; err tells the two apart.
  while (parseOne(err)) {
  }
  return err;
}

bool FlagSet::parseOne(Error& err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;  // positional, or a lone "-"
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects forms such as "---x" and "-=x". The bad argument is still in args_ at this point.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = fail(fmt::format("bad flag syntax: {}", s));
    return false;
  }
  args_.erase(args_.begin());

  bool hasValue = false;
  std::string value;
  // Splits at the first "=", so "-config=a=b" gives the name "config" and the value "a=b".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  const Flag* flag = find(name);
  if (!flag) {
    // Help is recognised only when no flag of that name is registered, so a program can define its
    // own "h".
    if (name == "help" || name == "h") {
      usage_();
      err = errHelp;
      return false;
    }
    err = fail(fmt::format("flag provided but not defined: -{}", name));
    return false;
  }

  if (flag->boolean) {
    // A bare boolean flag means true. In "-debug false" the word "false" stays behind as a
    // positional argument and ends the parsing.
    bool on = true;
    if (hasValue && !parseBoolWord(value, on)) {
      err = fail(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
      return false;
    }
    *flag->boolean = on;
    return true;
  }
  // The next argument is taken even if it starts with a dash: "-config -debug" sets config to
  // "-debug". "-config=" already has a value, the empty one, and takes nothing.
  if (!hasValue && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    hasValue = true;
  }
  if (!hasValue) {
    err = fail(fmt::format("flag needs an argument: -{}", name));
    return false;
  }
  *flag->str = value;
  return true;
}

}  // namespace cv
