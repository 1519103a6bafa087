// The setup server: a small HTTP server on 127.0.0.1 for one run of the
// program, serving the setup page and its JSON API. A launch token in the
// address opened in the browser is exchanged once for the session token,
// which every API call carries; every request must name the server in its
// Host header.
#pragma once

#include "base/error.h"
#include "os/console.h"
#include "os/users.h"
#include "setup/progress.h"

#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cv {

// How the program was started, so the page can say how to start it again.
struct restartHint {
  bool DoubleClick = false;
  bool Setup = false;
  std::string Program;
  std::string Command;

  boost::json::value toJsonValue() const;  // {"doubleClick","setup","program","command"}
};

// 16 random bytes as 32 lowercase hexadecimal digits.
std::string randomToken();

// The command line that starts the program again with `args` (the program
// as typed first), quoted for `shell`.
std::string restartCommand(const std::vector<std::string>& args, RestartShell shell);

class setupServer {
 public:
  // Listens on 127.0.0.1 (a port the system chooses) and serves in the
  // background until the process ends.
  static Error start(const std::string& path, std::shared_ptr<setupServer>& out);

  const std::string& path() const { return path_; }
  int port() const { return port_; }
  const std::string& session() const { return session_; }
  restartHint& restart() { return restart_; }
  ConnectRecord& connect() { return connect_; }

  // A new launch token (valid once, for 60 s) and the address carrying it.
  std::string launchURL();
  bool useLaunchToken(const std::string& token);
  // Opens a fresh launch address in the browser and logs it.
  void open();
  // Opens the page again for every line on standard input.
  void openOnEnter();

  // The draft file: the configuration path with ".draft.json".
  std::string draftPath() const { return path_ + ".draft.json"; }

 private:
  friend class SetupConnection;
  setupServer() = default;

  std::string path_;
  int port_ = 0;
  std::string session_;
  restartHint restart_;
  std::vector<UserId> users_;  // who may connect
  std::mutex openMu_;          // guards openFolder_ and the redirect page
  std::string openFolder_;     // the run's private folder for the redirect page

  std::mutex mu_;  // guards launch_
  std::map<std::string, std::chrono::steady_clock::time_point> launch_;
  ConnectRecord connect_;
};

}  // namespace cv
