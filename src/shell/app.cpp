#include "shell/app.h"

#include "base/buildinfo.h"
#include "base/log.h"
#include "base/text.h"
#include "config/validate.h"
#include "desktop/desktop.h"
#include "diagnostics/check.h"
#include "os/console.h"
#include "os/dumpable.h"
#include "os/process.h"
#include "os/signals.h"
#include "script/endpoint.h"
#include "script/run.h"
#include "service/service.h"
#include "setup/setup.h"
#include "shell/usage.h"
#include "tunnel/status.h"

#include <filesystem>
#include <fmt/format.h>

namespace cv {

namespace fs = std::filesystem;


namespace {

constexpr size_t kMaxTokenBytes = 65536;
constexpr int kStdin = 0;
constexpr int kStderr = 2;

// The path made absolute against the current directory and cleaned; the path
// unchanged when that fails.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  // For example, "/a/b/../c/" becomes "/a/c/" here and "/a/c" below. The root "/" has no relative
  // part, so it keeps its slash.
  abs = abs.lexically_normal();
  if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();  // no trailing "/"
  return abs.string();
}

void runInstallCommand(const CommandLine& cl) {
  // The token file counts only when no positional argument is given; with one of each, the
  // positional token is used and the file is not read.
  if (!cl.tokenFile.empty() && cl.positional.empty()) {
    runInstall(readInstallTokenFile(cl.tokenFile));
    return;
  }
  // Catches both a missing token and extra words, such as a token split by a space.
  if (cl.positional.size() != 1) {
    exitWithError(fmt::format(
        "install needs the install token from corvellan: corvellan-gateway install <install token>\n\n{}", usageText));
  }
  std::string token = cl.positional[0];
  if (token != "-") {
    logLine("Note: other users of this machine can see a token given as an argument while the command runs. "
            "Next time, run \"corvellan-gateway install -\" and paste the token.");
  }
  if (token == "-") {
    // On success the text read replaces the "-" held in token.
    if (Error err = readAtMost(kStdin, "/dev/stdin", kMaxTokenBytes, token)) {
      exitWithError("Not installed: cannot read the install token from standard input: " + err.text());
    }
  }
  runInstall(token);
}

}  // namespace

// Parsing takes up to two passes over the same FlagSet. Problems are returned in help or failure,
// and the caller decides how the program ends.
CommandLine parseCommandLine(const std::vector<std::string>& args, FlagSet::Output output) {
  if (!output) output = [](std::string_view text) { writeAll(kStderr, text); };
  CommandLine cl;
  std::vector<std::string> rest = args;
  if (!rest.empty() && !startsWith(rest[0], "-")) {
    cl.command = rest[0];
    rest.erase(rest.begin());
  }

  FlagSet flags("corvellan-gateway", output);
  // Registration writes the defaults into cl; parse itself does not reset them, so values from a
  // first pass survive a second one.
  flags.stringVar(&cl.configPath, "config", "", "Path to configuration file");
  flags.boolVar(&cl.debug, "debug", false, "Enable verbose debug logging");
  flags.stringVar(&cl.tokenFile, "token-file", "", "");
  flags.stringVar(&cl.server, "server", "", "");
  flags.setUsage([&] { output(usageText); });

  auto parse = [&](const std::vector<std::string>& list) {
    // A help request also stops the parsing but leaves failure empty, so gatewayMain can end with
    // 0 instead of an error.
    Error err = flags.parse(list);
    if (err.is(errHelp)) {
      cl.help = true;
    } else if (err) {
      cl.failure = fmt::format("{}\n\n{}", err.text(), usageText);
    }
    return !err;
  };
  if (!parse(rest)) return cl;
  // Reached with arguments left when flags came before the command word. For "-debug check -config
  // a.yaml", the first pass sets debug and stops at "check"; the second reads "-config a.yaml".
  if (cl.command.empty() && !flags.args().empty()) {
    cl.command = flags.args().front();
    if (!parse({flags.args().begin() + 1, flags.args().end()})) return cl;
  }
  cl.positional = flags.args();
  return cl;
}

std::string resolveConfigPath(const std::string& explicitPath) {
  if (!explicitPath.empty()) return explicitPath;
  if (auto exe = executablePath()) {
    fs::path candidate = fs::path(*exe).parent_path() / "config.yaml";
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling config.yaml link still counts as
    // present and its path is chosen. If the lookup fails with an error, the relative name is used
    // instead.
    if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec) return candidate.string();
  }
  return "config.yaml";
}

void runDefault(const std::string& path) {
  Config loaded;
  Error err = loadConfig(path, loaded);
  std::optional<Config> cfg;
  // cfg stays empty after a failed load, which is how the later steps tell a missing configuration
  // from a default one.
  if (!err) cfg = std::move(loaded);
  std::string problem = configProblem(path, cfg, err);
  // Comes back only when the setup page could not start; the headless run then takes over with the
  // same values.
  if (interactiveConsole()) runInteractive(path, cfg, problem);
  runHeadless(path, cfg, problem);
}

void runHeadless(const std::string& path, const std::optional<Config>& cfg, const std::string& problem) {
  // The problem is checked before anything starts, so a bad configuration ends the program without
  // a connection attempt.
  if (!problem.empty()) exitWithError(problem + configHint());
  const Config config = cfg.value_or(Config{});
  logf("Using config: {}", path);
  logTargetWarnings(config);
  setStopAction([](int) {
    runner.stop();
    stopScriptRuns(std::chrono::seconds(5));
  });
  runner.start(config);
  // The main thread blocks here while the runner works. A stop signal takes the stop action above
  // instead of this path.
  gatewayRemoved().wait();
  stopScriptRuns(std::chrono::seconds(5));
  exitProcess(3);
}

int gatewayMain(int argc, char** argv) {
  // The process holds the API key: no core dumps, and other users' tools may
  // not attach to it.
  forbidMemoryAccess();
  takeStopSignals();  // before any other thread starts
  binaryStandardStreams();
  setLogOutput(stderrAndRingSink());
  ignoreBrokenPipes();
  raiseOpenFileLimit();
  armPanicHandlers();
  disableQuickEdit();
  registerScriptRunner();

  CommandLine cl = parseCommandLine({argv + (argc > 0 ? 1 : 0), argv + argc});
  if (cl.help) return 0;
  if (!cl.failure.empty()) exitWithError(cl.failure);
  debugMode.store(cl.debug);

  if (cl.command == "install") {
    runInstallCommand(cl);
    return 0;
  }
  if (!cl.positional.empty()) {
    exitWithError(fmt::format("Unexpected argument {}.\n\n{}", quote(cl.positional.front()), usageText));
  }
  if (cl.command.empty() && maybeRunAsService(cl.configPath)) return 0;

  const std::string path = absolutePath(resolveConfigPath(cl.configPath));
  if (cl.command.empty()) {
    runDefault(path);
  } else if (cl.command == "check") {
    return runCheck(path);
  } else if (cl.command == "setup") {
    runSetup(path);
  } else if (cl.command == "desktop") {
    runDesktop(path, cl.server);
  } else if (cl.command == "uninstall") {
    runUninstall();
  } else {
    exitWithError(fmt::format("Unknown command {}.\n\n{}", quote(cl.command), usageText));
  }
  return 0;
}

}  // namespace cv
