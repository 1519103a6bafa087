#include "os/cmdline.h"

#include "os/winapi_windows.h"

#include <shellapi.h>

namespace cv {

std::vector<std::string> processArguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!argv) return args;
  for (int i = 0; i < count; i++) args.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

}  // namespace cv
