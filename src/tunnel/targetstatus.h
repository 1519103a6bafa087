// Target checks and the reachability reports sent on the control connection.
#pragma once

#include "config/config.h"
#include "net/io.h"

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct targetStatus {
  std::string Name;
  bool Reachable = false;
  std::string CheckedAt;  // UTC to the second, e.g. 2026-12-14T13:20:05Z
  std::string Message;

  // {"name","reachable","checkedAt","statusMessage"}
  boost::json::value toJsonValue() const;
  bool operator==(const targetStatus&) const = default;
};

// Whether a target address implies TLS: an https, rediss or ftps URL, or port 443.
bool impliesTLS(std::string_view addr);

struct TargetCheck {
  bool reachable = false;
  std::string message;
};

// Tests one target within 8 seconds: resolve, dial (TLS when useTls), close.
asio::awaitable<TargetCheck> checkTarget(std::shared_ptr<CancelScope> ctx, std::string addr, bool useTls);

// Tests all targets at once; entries of `previous` that were reachable at the
// same position under the same name are kept without a new test.
asio::awaitable<std::vector<targetStatus>> checkTargets(Config cfg, std::vector<targetStatus> previous);

// The "target_status" message, line break included.
std::string targetStatusMessage(const std::vector<targetStatus>& targets);

// Sends one text message on the control connection; the text stays valid
// until the returned task has ended.
using SendText = std::function<asio::awaitable<Error>(std::string_view text)>;

// Reports reachability through `send` until `done` is cancelled or a send
// fails: a first report, then every minute when something changed.
asio::awaitable<void> reportTargetStatus(Config cfg, SendText send, std::shared_ptr<CancelScope> done);

// The pause between two report passes (tests shorten it).
extern std::chrono::milliseconds reportInterval;

}  // namespace cv
