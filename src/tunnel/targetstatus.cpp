/*
 * Dials the configured targets and reports which ones answer as a JSON text message.
 * reportTargetStatus loops over checkTargets, which starts one checkTarget per target still in
 * question and waits for them together. The last report is fed into the next pass, so a target
 * found reachable is not dialled again while that loop runs.
 */
#include "tunnel/targetstatus.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "tunnel/diagnose.h"
#include "tunnel/runnerhook.h"
#include "tunnel/sqlbrowser.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace cv {

std::chrono::milliseconds reportInterval{60000};

namespace {

constexpr auto kCheckLimit = std::chrono::seconds(8);

}  // namespace

bool impliesTLS(std::string_view addr) {
  Url u;
  if (!parseUrl(addr, u) && (u.scheme == "https" || u.scheme == "rediss" || u.scheme == "ftps")) return true;
  HostPort hp;
  return !splitHostPort(extractHostPort(addr), hp) && hp.port == "443";
}

asio::awaitable<TargetCheck> checkTarget(std::shared_ptr<CancelScope> ctx, std::string addr, bool useTls) {
  auto executor = co_await asio::this_coro::executor;
  // Resolving and dialling share this one limit: if the browser lookup takes 3 s, about 5 s remain
  // for the dial.
  LimitedScope limit(ctx, executor, kCheckLimit);
  std::string hostPort, instance;
  if (auto err = co_await targetDialAddress(limit.scope(), addr, hostPort, instance)) {
    co_return TargetCheck{false, err.text() + "."};
  }
  HostPort hp;
  if (splitHostPort(hostPort, hp)) {
    co_return TargetCheck{false, fmt::format("address {} must be host:port, for example 192.168.1.50:5432, or a SQL "
                                             "Server instance as host\\INSTANCE.",
                                             quote(addr))};
  }
  // Started after resolution, so the reported time covers the dial and the close but not the
  // browser lookup.
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<NetStream> conn;
  Error err = co_await dialTarget(limit.scope(), hostPort, useTls, conn);
  if (err) {
    // The limit ends the dial through its scope, so err may not tell a timeout from a
    // cancellation. It is replaced by a timed_out error before it is explained.
    if (limit.expired()) err = Error::wrap("context deadline exceeded", Error::fromCode(asio::error::timed_out));
    co_return TargetCheck{false, explainNetworkError(hostPort, err, false)};
  }
  conn->close();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::string message = fmt::format("Reachable over {} in {} ms.", useTls ? "TLS" : "TCP", ms);
  if (!instance.empty()) {
    message = fmt::format("SQL Server Browser reports instance {} on {}. {}", instance, hostPort, message);
  }
  co_return TargetCheck{true, message};
}

asio::awaitable<std::vector<targetStatus>> checkTargets(Config cfg, std::vector<targetStatus> previous) {
  auto names = sortedKeys(cfg.Targets);
  // Sized once and not grown afterwards, since the tasks keep pointers to its elements. Each task
  // writes to its own element.
  std::vector<targetStatus> results(names.size());
  std::vector<std::function<asio::awaitable<void>()>> tasks;
  for (size_t i = 0; i < names.size(); i++) {
    const std::string& name = names[i];
    const std::string& addr = cfg.Targets.at(name);
    if (i < previous.size() && previous[i].Name == name && previous[i].Reachable) {
      results[i] = previous[i];
      continue;
    }
    results[i].Name = name;
    if (name == "runner" && addr == kInProcessRunnerAddress) {
      results[i].Reachable = true;
      results[i].Message = "Built-in script runner.";
      continue;
    }
    targetStatus* slot = &results[i];
    // The coroutine reads slot and addr from the closure, not from its own frame, so the function
    // objects must live until their coroutines end.
    tasks.push_back([slot, addr]() -> asio::awaitable<void> {
      TargetCheck check = co_await checkTarget(nullptr, addr, impliesTLS(addr));
      slot->Reachable = check.reachable;
      slot->Message = check.message;
    });
  }
  co_await runAll(std::move(tasks));
  std::string now = rfc3339UtcSeconds(std::chrono::system_clock::now());
  for (auto& r : results) {
    // Entries carried over from the previous pass keep the time of their own test; the ones tested
    // now share a single time.
    if (r.CheckedAt.empty()) r.CheckedAt = now;
  }
  co_return results;
}

json::value targetStatus::toJsonValue() const {
  json::object o;
  o["name"] = Name;
  o["reachable"] = Reachable;
  o["checkedAt"] = CheckedAt;
  o["statusMessage"] = Message;
  return o;
}

std::string targetStatusMessage(const std::vector<targetStatus>& targets) {
  json::array list;
  for (const auto& t : targets) list.push_back(t.toJsonValue());
  json::object msg;
  msg["targets"] = std::move(list);
  msg["type"] = "target_status";
  return toJson(msg) + "\n";
}

asio::awaitable<void> reportTargetStatus(Config cfg, SendText send, std::shared_ptr<CancelScope> done) {
  std::vector<targetStatus> previous;
  bool first = true;
  for (;;) {
    auto current = co_await checkTargets(cfg, previous);
    // The checks are not given done, so a cancellation during a pass is noticed here, before
    // anything is sent.
    if (done->cancelled()) co_return;
    // Without targets, current equals the empty previous, and first still lets one empty report
    // out. The comparison includes CheckedAt, so a retest at a later second counts as a change
    // even when its outcome is the same.
    if (first || current != previous) {
      for (size_t i = 0; i < current.size(); i++) {
        const auto& c = current[i];
        if (c.Reachable) continue;
        // Keeps a target that stays down with the same message from being logged on every pass.
        bool logged = i < previous.size() && previous[i].Reachable == c.Reachable && previous[i].Message == c.Message;
        if (!logged) logf("Target {} is not reachable: {}", c.Name, c.Message);
      }
      // The temporary message string lives until this co_await expression ends, which is as long
      // as send needs the text.
      if (Error err = co_await send(targetStatusMessage(current))) co_return;
      previous = std::move(current);
      first = false;
    }
    if (!co_await sleepFor(reportInterval, done)) co_return;
  }
}

}  // namespace cv
