#include "support/environment.h"

#include <cstdlib>
#include <windows.h>

namespace cvtest {

// _putenv_s changes the C runtime's copy, which getenv reads, and the
// process's block, which GetEnvironmentVariable reads and children inherit;
// an empty value removes the variable, so an empty one is set in the block only.
void setEnv(const std::string& name, const std::optional<std::string>& value) {
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  if (value && value->empty()) ::SetEnvironmentVariableA(name.c_str(), "");
}

}  // namespace cvtest
