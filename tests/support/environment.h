// Environment variables for one test: set or removed until the end of a scope.
#pragma once

#include <optional>
#include <string>

namespace cvtest {

// Sets `name`, or removes it when `value` is empty (nullopt); the C
// runtime's copy and the process's own both change.
void setEnv(const std::string& name, const std::optional<std::string>& value);

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace cvtest
