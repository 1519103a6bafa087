// The program's entry point: the command line, the dispatch to the modes, and
// the default gateway run with its configuration checks.
#pragma once

#include "base/error.h"
#include "config/config.h"
#include "shell/flags.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cv {

// Runs the program with the process's command line and returns its exit code.
int gatewayMain(int argc, char** argv);

// The command line after the flags have been read.
struct CommandLine {
  std::string command;  // empty: no command word
  std::string configPath;
  bool debug = false;
  std::string tokenFile;
  std::string server;
  std::vector<std::string> positional;
  bool help = false;     // a help request: end with code 0
  std::string failure;   // a bad flag: the text for exitWithError
};

// Finds the command word and reads the flags before it, after it, or on both
// sides. The parser's own messages and the usage text go to `output`
// (standard error when none is given).
CommandLine parseCommandLine(const std::vector<std::string>& args, FlagSet::Output output = {});

// `explicitPath` when given; else "config.yaml" next to the program when
// something exists there; else "config.yaml".
std::string resolveConfigPath(const std::string& explicitPath);

// Default mode: the console run when standard input is a terminal, then the
// headless run. Returns only if a mode returns.
void runDefault(const std::string& path);

// The gateway without the setup page. Ends with the configuration problem and
// the hint, with code 3 after the server removed this gateway, or never.
[[noreturn]] void runHeadless(const std::string& path, const std::optional<Config>& cfg,
                              const std::string& problem);

}  // namespace cv
