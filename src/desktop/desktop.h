// Desktop mode: a desktop application drives the gateway through JSON lines,
// commands on standard input and events on standard output.
#pragma once

#include "base/error.h"
#include "config/config.h"
#include "tunnel/status.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct desktopTarget {
  std::string Name;
  std::string Address;

  bool operator==(const desktopTarget&) const = default;
};

// One event line. Every member but Type is left out of the JSON when empty.
struct desktopEvent {
  std::string Type;  // "status", "configured", "preview" or "connectError"
  std::string State;
  std::string Message;
  std::string ID;
  std::vector<std::string> Engines;
  std::string TunnelID;
  std::string ServerURL;  // host:port, not the URL
  std::vector<desktopTarget> Targets;
};

// The event as one JSON line, line feed included.
std::string encodeDesktopEvent(const desktopEvent& e);

// One per configured target, in ascending byte order of the names.
std::vector<desktopTarget> desktopTargets(const Config& cfg);

struct desktopCommand {
  std::string Type;  // "preview", "connect" or "disconnect"
  std::string Token;
  std::string ID;
};

// Decodes one line into a command. JSON null gives an empty command; text
// that is not one JSON object, or a member of the wrong type, is an error.
Error decodeDesktopCommand(std::string_view line, desktopCommand& out);

// Reads `fd` line by line and hands each line, without its line feed and a
// carriage return before it, to `handle`; a last line without a line feed
// counts too. Returns at the end of the input (no error), when a read fails,
// or at a line longer than `maxLine` bytes (before handing it over).
Error readCommandLines(int fd, size_t maxLine, const std::function<void(std::string_view)>& handle);

// Longest command line the bridge accepts.
inline constexpr size_t kMaxCommandLine = 1 << 20;

// The status of a computer without a configuration file.
inline constexpr const char* kNotConnected = "This computer is not connected to corvellan.";

class desktopBridge {
 public:
  // Writes one event line; an error when the line could not be written.
  using Writer = std::function<Error(std::string_view line)>;

  // `serverURL` is the normalised -server value.
  desktopBridge(Writer out, std::string configPath, std::string serverURL);

  void emit(const desktopEvent& e);
  // "configured" with the tunnel ID and targets of `cfg`.
  void emitConfigured(const Config& cfg);
  // Loads the configuration file, reports it, and starts the gateway when
  // it is usable.
  void startFromConfig();
  // Why a saved configuration or a gateway code cannot be used here; empty
  // when it can. `err` is the error of loading or decoding it.
  std::string configProblem(const std::optional<Config>& cfg, const Error& err) const;
  // Decodes a gateway code into `out` (script runner always on) and returns
  // its problem text, empty when usable.
  std::string parseToken(std::string_view token, Config& out) const;

  void preview(const std::string& id, std::string_view token);
  void connect(std::string_view token);
  void disconnect();
  // One command line from the application.
  void handleLine(std::string_view line);
  // The status listener: every change becomes a "status" event.
  void onStatus(const gatewayStatus& status);
  // The server removed the gateway task `task`: the configuration file goes,
  // unless a new code has replaced that task meanwhile.
  void onRemoved(const CancelScope& task);

  // Handles standard input until it ends, then stops the gateway and ends
  // the process with code 0.
  [[noreturn]] void readCommands();

 private:
  std::mutex outMu_;     // taken inside the status lock, never around it
  std::mutex configMu_;  // a saved code against a removal's deletion
  Writer out_;
  std::string configPath_;
  std::string serverURL_;
};

// The desktop command: runs the bridge until standard input ends.
[[noreturn]] void runDesktop(const std::string& path, const std::string& server);

}  // namespace cv
