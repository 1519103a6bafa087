#include "script/execute.h"

#include "base/json.h"
#include "base/text.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace cv {

namespace {

void refuse(runnerReply& w, int status, std::string error) {
  scriptRunResult res;
  res.Error = std::move(error);
  writeScriptResult(w, status, res);
}

}  // namespace

Error decodeScriptRunRequest(std::string_view body, scriptRunRequest& out) {
  json::value v;
  if (auto err = parseFirstJson(body, v)) return err;
  // A body of null is no error and leaves `out` as it was; the handler then refuses it for its
  // empty script.
  if (v.is_null()) return {};
  if (!v.is_object()) return Error::make("json: the request body is not an object");
  JsonReader reader(v.get_object());
  scriptRunRequest req;
  if (auto err = reader.get("script", req.Script)) return err;
  if (auto err = reader.get("engine", req.Engine)) return err;
  if (auto err = reader.get("timeoutSeconds", req.TimeoutSeconds)) return err;
  // Assigned only after all fields were read, so an error never leaves `out` half filled.
  out = std::move(req);
  return {};
}

std::string engineUnavailable(std::string_view name, const Error& why) {
  return fmt::format("engine {} unavailable: {}", quote(name), why.text());
}

std::string whyNoEngineRuns() {
  std::vector<std::string> why;
  for (const auto& [name, engine] : availableScriptEngines()) {
    std::string path;
    Error err = engine.resolve(path);
    if (!err) return "";
    why.push_back(engineUnavailable(name, err));
  }
  return fmt::format("{}", fmt::join(why, "; "));
}

asio::awaitable<void> handleScriptExecute(runnerReply& w, const runnerRequest& r) {
  ActiveRun counted;
  scriptRunRequest req;
  if (r.method != "POST" || decodeScriptRunRequest(r.body, req) || trimSpace(req.Script).empty()) {
    refuse(w, 400, "POST JSON {script, engine, timeoutSeconds} required");
    co_return;
  }
  scriptEngineTable engines = availableScriptEngines();
  auto it = engines.find(req.Engine);
  if (it == engines.end()) {
    refuse(w, 400, fmt::format("unknown engine {} (available: {})", quoteCut(req.Engine, kQuotedNameBytes),
                               fmt::join(engineNames(), ", ")));
    co_return;
  }
  const scriptEngine& engine = it->second;
  std::string program;
  Error resolveErr;
  co_await runOffIoThread([&] { resolveErr = engine.resolve(program); });  // a PATH search: file system calls
  if (auto err = resolveErr) {
    refuse(w, 501, engineUnavailable(req.Engine, err));
    co_return;
  }
  tempFile script;
  Error err;
  co_await runOffIoThread([&] {
    err = script.create("cv-script-", engine.ext);
    if (!err) err = script.writeAndClose(engine.encode(req.Script));
  });
  if (err) {
    refuse(w, 500, "failed to write script: " + err.text());
    co_return;
  }
  std::vector<std::string> args = engine.args;
  args.push_back(script.path());
  co_await runScriptCommand(w, r, req.TimeoutSeconds, req.Engine, engine, script.path(), program, std::move(args));
}

}  // namespace cv
