#include "script/run.h"

#include "base/json.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/modes.h"
#include "os/proctree.h"
#include "os/tempfolder.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace cv {

namespace {

using namespace std::chrono_literals;

// Longer limits are cut to this, which still fits a count of nanoseconds
// added to the clock.
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;
// How long a killed interpreter may take to end before the wait is given up.
constexpr auto kKillGrace = 5s;

std::chrono::seconds timeLimit(int64_t timeoutSeconds) {
  if (timeoutSeconds <= 0) return std::chrono::seconds(600);
  return std::chrono::seconds(std::min(timeoutSeconds, kMaxTimeoutSeconds));
}

Error systemError(const std::string& op, const std::string& path) { return errnoError(errno, op + " " + path); }

std::mutex runsMu;
std::condition_variable runsDone;
int activeRuns = 0;
bool runsStopped = false;

// Waits for the interpreter until it ends, the limit passes or the request
// goes away; in the last two cases kills its process tree first.
asio::awaitable<void> waitForChild(childProcess& child, std::chrono::seconds limit,
                                   std::shared_ptr<CancelScope> ctx, scriptRunOutcome& o) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (child.ended().asyncWait() || sleepFor(limit, ctx));
  if (first.index() == 1) {
    o.deadlinePassed = std::get<1>(first);  // otherwise the request went away
    // Done here, at once: the kill never waits, so it cannot queue behind
    // the threads that read and write files.
    child.killWithChildren();
    auto second = co_await (child.ended().asyncWait() || sleepFor(kKillGrace, nullptr));
    if (second.index() == 1) {
      o.runErr = Error::make("the script was killed but has not ended");
      co_return;
    }
  }
  if (auto err = child.startError()) {
    o.runErr = err;
    co_return;
  }
  o.exited = true;
  o.exitCode = child.exitCode();
}

}  // namespace

scriptRunResult scriptResultOf(scriptRunOutcome o, const scriptEngine& engine, std::string_view scriptPath) {
  scriptRunResult res;
  if (o.readErr) {
    res.Error = "failed to read script output: " + o.readErr.text();
  } else if (o.deadlinePassed) {
    res.Error = "timed out";
    res.TimedOut = true;
  } else if (o.exited && o.exitCode != 0) {
    res.ExitCode = o.exitCode;
  } else if (o.runErr || !o.exited) {
    res.Error = errorText(o.runErr);
  } else {
    const std::string base = utf8Text(utf8Path(scriptPath).filename());
    bool hostError = engine.cscriptCheck && o.output.find(base + "(") != std::string::npos;
    res.ExitCode = hostError ? 1 : 0;
  }
  res.Output = std::move(o.output);
  return res;
}

void writeScriptResult(runnerReply& w, int status, const scriptRunResult& res) {
  const std::string exitCode = std::to_string(res.ExitCode);
  const std::string_view timedOut = res.TimedOut ? "true" : "false";
  const std::string_view keys[] = {"{\"exitCode\":", ",\"output\":", ",\"error\":", ",\"timedOut\":", "}\n"};
  size_t size = exitCode.size() + jsonQuotedSize(res.Output) + timedOut.size();
  for (std::string_view k : keys) size += k.size();
  if (!res.Error.empty()) size += jsonQuotedSize(res.Error);
  // One buffer for the whole reply, the output escaped straight into it.
  std::string& out = w.body;
  out.clear();
  out.reserve(size);
  out.append(keys[0]).append(exitCode).append(keys[1]);
  appendJsonQuoted(out, res.Output);
  if (!res.Error.empty()) {
    out.append(keys[2]);
    appendJsonQuoted(out, res.Error);
  }
  out.append(keys[3]).append(timedOut).append(keys[4]);
  w.status = status;
  w.headers = {{"Content-Type", "application/json"}};
}

ActiveRun::ActiveRun() {
  std::lock_guard lock(runsMu);
  ++activeRuns;
}

ActiveRun::~ActiveRun() {
  std::lock_guard lock(runsMu);
  if (--activeRuns == 0) runsDone.notify_all();
}

void stopScriptRuns(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(runsMu);
    runsStopped = true;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  childProcess::killAllTrees(limit);
  std::unique_lock lock(runsMu);
  runsDone.wait_until(lock, until, [] { return activeRuns == 0; });
}

tempFile::~tempFile() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove(utf8Path(path_), ec);
}

Error tempFile::create(std::string_view prefix, std::string_view suffix) {
  int fd = -1;
  std::string path;
  if (Error err = createTempFile(prefix, suffix, fd, path)) return err;
  fd_ = fd;
  path_ = std::move(path);
  return {};
}

Error tempFile::writeAndClose(std::string_view data) {
  if (!writeAll(fd_, data)) return systemError("write", path_);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return systemError("close", path_);
  return {};
}

Error tempFile::readAll(std::string& out, size_t room) const {
  out.clear();
  struct stat st {};
  if (::fstat(fd_, &st) == 0) out.reserve(static_cast<size_t>(st.st_size) + room);
  if (::lseek(fd_, 0, SEEK_SET) != 0) return systemError("read", path_);
  char buf[65536];
  for (;;) {
    auto n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", path_);
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

OutputCapture::~OutputCapture() {
  stop();
  if (childEnd_ >= 0) ::close(childEnd_);
}

Error OutputCapture::start(tempFile& file, uint64_t limit) {
  int readEnd = -1;
  if (Error err = openPipe(readEnd, childEnd_)) return err;
  try {
    drainer_ = std::thread([this, readEnd, fd = file.fd(), limit] { drain(readEnd, fd, limit); });
  } catch (const std::system_error& e) {
    ::close(readEnd);
    return Error::make(std::string("cannot read the script's output: ") + e.what());
  }
  return {};
}

void OutputCapture::closeChildEnd() {
  if (childEnd_ >= 0) ::close(childEnd_);
  childEnd_ = -1;
}

void OutputCapture::stop() {
  closeChildEnd();
  ended_ = true;
  if (drainer_.joinable()) drainer_.join();
}

void OutputCapture::store(int fileFd, std::string_view chunk, uint64_t limit, uint64_t& kept) {
  size_t keep = static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit - kept));
  if (keep > 0 && !writeAll(fileFd, chunk.substr(0, keep))) keep = 0;
  kept += keep;
  dropped_ += chunk.size() - keep;
}

asio::awaitable<void> runScriptCommand(runnerReply& w, const runnerRequest& r, int64_t timeoutSeconds,
                                       std::string label, const scriptEngine& engine, std::string scriptPath,
                                       std::string name, std::vector<std::string> args) {
  auto limit = timeLimit(timeoutSeconds);
  tempFile output;
  OutputCapture capture;
  Error captureErr;
  co_await runOffIoThread([&] {
    captureErr = output.create("cv-script-out-", "");
    if (!captureErr) captureErr = capture.start(output, kMaxScriptOutput);
  });
  if (captureErr) {
    scriptRunResult res;
    res.Error = "failed to capture script output: " + captureErr.text();
    writeScriptResult(w, 500, res);
    co_return;
  }

  childProcess::Options options{name, std::move(args), capture.childFd(), desktopMode ? scriptHomeFolder() : ""};
  logf("Script run: {}", label);
  scriptRunOutcome o;
  std::shared_ptr<childProcess> child;
  auto startUnlessStopped = [&]() -> Error {
    // Under the lock, so that a stop either sees this script or stops it
    // from starting.
    std::lock_guard lock(runsMu);
    if (runsStopped) return Error::make("the gateway is stopping");
    return childProcess::start(options, child);
  };
  if (r.ctx->cancelled()) {
    o.runErr = Error::make("context canceled");
  } else if (auto err = startUnlessStopped()) {
    o.runErr = err;
  } else {
    capture.closeChildEnd();
    co_await waitForChild(*child, limit, r.ctx, o);
  }

  co_await runOffIoThread([&] {
    capture.stop();
    std::string note;
    if (capture.dropped() > 0) {
      note = fmt::format("\n[output truncated: the script wrote more than {} MiB; the last {} bytes were dropped]\n",
                         kMaxScriptOutput >> 20, capture.dropped());
    }
    std::string raw;
    o.readErr = output.readAll(raw, note.size());
    if (o.readErr) raw.clear();
    o.output = engine.decode(std::move(raw));
    o.output += note;
  });
  scriptRunResult res = scriptResultOf(std::move(o), engine, scriptPath);
  logf("Script run finished: {} (exit {})", label, res.ExitCode);
  writeScriptResult(w, 200, res);
}

}  // namespace cv
