#include "os/proctree.h"

#include "os/spawn_windows.h"
#include "os/winapi_windows.h"

#include <system_error>
#include <thread>

namespace cv {

// Each run is a Job object that holds the interpreter from before its first
// instruction, and with it every process it starts. The job ends its
// processes when its last handle closes, and this program's handle closes
// when it ends, in whatever way.
struct childProcess::Watch {
  std::string program;
  HANDLE job = nullptr;      // closed only once no process of the run is left
  HANDLE port = nullptr;     // the job's reports: its last process ended
  HANDLE process = nullptr;  // the interpreter
};

namespace {

// The exit code of a killed run, as a forced end by the task tools gives.
constexpr UINT kKilledExitCode = 1;
// How often a run whose report may have been lost is looked at again.
constexpr DWORD kEmptyJobPollMs = 1000;

// A job that kills its processes when its last handle closes and reports to
// a port of its own when no process is left in it.
Error makeJob(HANDLE& job, HANDLE& port) {
  job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return windowsError(GetLastError(), "CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  DWORD err = 0;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    err = GetLastError();
  } else if (!port) {
    err = GetLastError();
  } else {
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{job, port};
    if (!SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation, &association,
                                 sizeof association)) {
      err = GetLastError();
    }
  }
  if (!err) return {};
  CloseHandle(job);
  if (port) CloseHandle(port);
  job = port = nullptr;
  return windowsError(err, "SetInformationJobObject");
}

bool jobIsEmpty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
    return true;  // nothing more can be learned of it
  }
  return info.ActiveProcesses == 0;
}

}  // namespace

childProcess::childProcess() : watch_(std::make_unique<Watch>()) {}

childProcess::~childProcess() = default;

Error childProcess::start(const Options& options, std::shared_ptr<childProcess>& out) {
  const std::string failed = "fork/exec " + options.program;
  HANDLE job = nullptr, port = nullptr;
  if (Error err = makeJob(job, port)) return Error::wrap(failed + ": " + err.text(), err);
  SpawnOptions spawn;
  spawn.program = options.program;
  spawn.args = options.args;
  spawn.workDir = options.workDir;
  const HANDLE output = handleOfDescriptor(options.outputFd);
  const HANDLE handles[3] = {nullptr, output, output};
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  Error err = createProcess(spawn, handles, CREATE_SUSPENDED, pi);
  if (!err && !AssignProcessToJobObject(job, pi.hProcess)) {
    err = windowsError(GetLastError(), failed);
    TerminateProcess(pi.hProcess, kKilledExitCode);
  }
  if (!err && ResumeThread(pi.hThread) == static_cast<DWORD>(-1)) {
    err = windowsError(GetLastError(), failed);
    TerminateJobObject(job, kKilledExitCode);
  }
  if (pi.hThread) CloseHandle(pi.hThread);
  if (err) {
    if (pi.hProcess) CloseHandle(pi.hProcess);
    CloseHandle(job);
    CloseHandle(port);
    return err;
  }

  auto child = std::make_shared<childProcess>();
  child->watch_->program = options.program;
  child->watch_->job = job;
  child->watch_->port = port;
  child->watch_->process = pi.hProcess;
  watch(child.get());
  try {
    std::thread([child] { child->collect(); }).detach();
  } catch (const std::system_error& e) {
    unwatch(child.get());
    CloseHandle(job);  // which ends the run
    WaitForSingleObject(pi.hProcess, INFINITE);
    return Error::make(std::string("cannot wait for the script: ") + e.what());
  }
  out = std::move(child);
  return {};
}

void childProcess::collect() {
  Watch& w = *watch_;
  DWORD code = 0;
  bool ok = WaitForSingleObject(w.process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(w.process, &code);
  const DWORD err = ok ? 0 : GetLastError();
  {
    std::lock_guard lock(mu_);
    if (!ok) startError_ = windowsError(err, "cannot wait for the script");
    status_ = ok ? static_cast<int64_t>(code) : -1;
    collected_ = true;
  }
  ended_.fire();
  // The job stays while processes that the script left running do.
  for (;;) {
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    bool got = GetQueuedCompletionStatus(w.port, &message, &key, &detail, kEmptyJobPollMs);
    if (got && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) break;
    // The reports are not promised to arrive: the count is asked, too.
    if (jobIsEmpty(w.job)) break;
  }
  {
    std::lock_guard lock(mu_);
    CloseHandle(w.job);
    w.job = nullptr;
  }
  CloseHandle(w.port);
  CloseHandle(w.process);
  unwatch(this);
}

int64_t childProcess::exitCode() const {
  std::lock_guard lock(mu_);
  return collected_ ? status_ : -1;
}

// Windows ends processes without signals.
int childProcess::signal() const { return 0; }

void childProcess::killWithChildren() {
  std::lock_guard lock(mu_);
  // Should the job refuse, the interpreter at least ends.
  if (watch_->job && !TerminateJobObject(watch_->job, kKilledExitCode)) {
    TerminateProcess(watch_->process, kKilledExitCode);
  }
}

}  // namespace cv
