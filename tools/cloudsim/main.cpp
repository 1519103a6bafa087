// corvellan-cloudsim: a local cloud server for trying the gateway out. Every
// target the gateway registers gets a TCP port on 127.0.0.1; connecting to it
// opens a tunnel through the gateway to that target.
#include "cloudsim/cloudsim.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: corvellan-cloudsim [flags]\n"
    "  -listen addr          address to listen on (default 127.0.0.1:0)\n"
    "  -api-key key          API key the gateway must present (default demo-key)\n"
    "  -tls-cert file        PEM certificate chain; with -tls-key the server speaks wss\n"
    "  -tls-key file         PEM private key\n"
    "  -port-file path       write the chosen port into this file\n"
    "  -target-port n        first port for the targets' listeners (default: any free port)\n"
    "  -ping-seconds n       send a JSON ping every n seconds, 0 for never (default 30)\n";

// Serialises output lines: main() prints through say(), and the simulator also calls it as its log
// callback from its own thread.
std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard l(outMu);
  fmt::print("{:%Y/%m/%d %H:%M:%S} {}\n", fmt::localtime(std::time(nullptr)), line);
  std::fflush(stdout);
}

// Every call comes before main() constructs the simulator, so std::exit, which skips the
// destructors of locals, leaves nothing running. A help request passes an empty problem and also
// ends with status 2.
[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) fmt::print(stderr, "{}\n", problem);
  fmt::print(stderr, "{}", kUsage);
  std::exit(2);
}

// Accepts a non-negative int only if std::stoi consumed the whole text: "30s" gives n = 30 but
// used = 2 of 3 characters, so it is rejected. Text without digits or out of range throws, and
// ends in the same usage message.
int number(const std::string& flag, const std::string& text) {
  try {
    size_t used = 0;
    int n = std::stoi(text, &used);
    if (used == text.size() && n >= 0) return n;
  } catch (...) {
  }
  usage(fmt::format("invalid value {} for -{}", text, flag));
}

// Writes the file next to its final name first so readers never see half of it.
bool writePortFile(const std::string& path, int port) {
  std::string tmp = path + ".tmp";
  {
    // The block closes the stream before the rename, so the file gets its final name with its
    // content already flushed.
    std::ofstream f(tmp, std::ios::trunc);
    f << port << "\n";
    if (!f) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  // Holds the defaults and also defines which flags exist, since the parser rejects a name that
  // has no key here.
  std::map<std::string, std::string> flags = {{"listen", "127.0.0.1:0"}, {"api-key", "demo-key"},
                                              {"tls-cert", ""},          {"tls-key", ""},
                                              {"port-file", ""},         {"target-port", "0"},
                                              {"ping-seconds", "30"}};
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") usage("");
    // The two-dash test has to come first, or "--listen" would turn into "-listen". A bare "-" or
    // "--" leaves an empty name and is refused below.
    std::string name = arg.rfind("--", 0) == 0 ? arg.substr(2) : arg.rfind('-', 0) == 0 ? arg.substr(1) : "";
    if (name.empty()) usage(fmt::format("unexpected argument {}", arg));
    std::string value;
    // Splits at the first '=', so a value may itself contain one. The value is copied out before
    // the name is cut short.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like, even with a leading dash.
      value = argv[++i];
    } else {
      usage(fmt::format("flag needs an argument: -{}", name));
    }
    // Must precede the assignment, because operator[] would insert an unknown name. A repeated
    // flag keeps its last value.
    if (!flags.count(name)) usage(fmt::format("flag provided but not defined: -{}", name));
    flags[name] = value;
  }
  if (flags["tls-cert"].empty() != flags["tls-key"].empty()) usage("-tls-cert and -tls-key go together");

  cvsim::Options opt;
  opt.listen = flags["listen"];
  opt.apiKey = flags["api-key"];
  opt.tlsCertFile = flags["tls-cert"];
  opt.tlsKeyFile = flags["tls-key"];
  opt.exposeTargets = true;
  opt.exposeBasePort = number("target-port", flags["target-port"]);
  opt.pingInterval = std::chrono::seconds(number("ping-seconds", flags["ping-seconds"]));
  opt.log = say;

  // Ctrl-C and SIGTERM end the program through the simulator's destructor.
  boost::asio::io_context ioc;
  // Registered before the simulator starts: a signal that arrives during start-up is queued until
  // async_wait below picks it up.
  boost::asio::signal_set stopSignals(ioc, SIGINT, SIGTERM);
  cvsim::CloudSim sim;
  if (auto err = sim.start(opt)) {
    fmt::print(stderr, "corvellan-cloudsim: {}\n", err.text());
    return 1;
  }
  // The port is read only after start() succeeded, since the default listen address asks for port
  // 0.
  if (!flags["port-file"].empty() && !writePortFile(flags["port-file"], sim.port())) {
    fmt::print(stderr, "corvellan-cloudsim: cannot write the port file {}\n", flags["port-file"]);
    return 1;
  }
  say(fmt::format("point the gateway's server_url at {} (api_key: the -api-key value)", sim.url()));

  // This single wait is the only work in ioc, so run() blocks until a signal arrives and then
  // returns, letting main() end.
  stopSignals.async_wait([](const boost::system::error_code&, int) { say("stopping"); });
  ioc.run();
  return 0;
}
