// Tunnel set-up: latency alone and many at once, the CPU time each party
// spends on one, and the gateway's system calls per set-up.
#include "bench.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

// Opens `size` probe tunnels at once and waits for them; their set-up times
// in ms go to `ms` when given. Returns how many failed.
int burst(Env& env, int size, std::vector<double>* ms) {
  std::vector<TunnelPtr> ts;
  for (int i = 0; i < size; i++) {
    ts.push_back(env.cloud.newTunnel());
    ts.back()->payload = "x";
  }
  // The whole batch goes out in one call and is waited for together, so the tunnels compete with
  // each other, which is the load the "at once" figures describe.
  env.cloud.open(ts, "echo");
  env.cloud.wait(ts, 60);
  int failures = 0;
  for (const auto& t : ts) {
    // A failed tunnel is counted but leaves no time behind, so the percentiles cover successful
    // set-ups only.
    if (!t->ok) {
      failures++;
    } else if (ms) {
      ms->push_back(std::chrono::duration<double, std::milli>(t->done - t->sent).count());
    }
  }
  return failures;
}

}  // namespace

// Measures one tunnel at a time first, then several rounds of bursts with CPU readings around
// them. The failure count runs through both phases and is stored once at the end.
void setupSection(Env& env, Results& res) {
  std::vector<double> alone;
  int failures = 0;
  // The ten passes below zero are a warm-up: their times are dropped, but their failures still
  // count. With setupCount 200, 210 tunnels are opened and at most 200 are timed.
  for (int i = -10; i < env.opt.setupCount; i++) {
    auto t = env.cloud.newTunnel();
    t->payload = "x";
    env.cloud.open({t}, "echo");
    env.cloud.wait({t}, 10);
    if (!t->ok) {
      failures++;
      continue;
    }
    if (i >= 0) alone.push_back(std::chrono::duration<double, std::milli>(t->done - t->sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  res.v["setup.alone.p50"] = percentile(alone, 50);
  res.v["setup.alone.p99"] = percentile(alone, 99);
  std::fprintf(stderr, "  set-up alone: p50 %.3f ms  p99 %.3f ms  failures %d\n", res.v["setup.alone.p50"],
               res.v["setup.alone.p99"], failures);

  std::vector<double> times;
  // Who spends the CPU time of a set-up: the gateway, this driver, the targets.
  double gw0 = cpuSeconds(env.gatewayPid), me0 = cpuSeconds(getpid()), tg0 = cpuSeconds(env.targetsPid);
  for (int round = 0; round < env.opt.burstRounds; round++) {
    // Times from all rounds collect in one list, so the burst percentiles are taken over every
    // round together and not per round.
    failures += burst(env, env.opt.burstSize, &times);
    // The pause lies inside the span of the CPU readings, so work that the processes do shortly
    // after a burst is charged to the set-ups too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Counts attempted set-ups, including failed ones. For 10 rounds of 100, 0.05 s of extra CPU
  // time comes to 50 us per set-up.
  double opened = env.opt.burstRounds * env.opt.burstSize;
  res.v["setup.cpu.gateway"] = (cpuSeconds(env.gatewayPid) - gw0) / opened * 1e6;
  res.v["setup.cpu.driver"] = (cpuSeconds(getpid()) - me0) / opened * 1e6;
  res.v["setup.cpu.targets"] = (cpuSeconds(env.targetsPid) - tg0) / opened * 1e6;
  std::fprintf(stderr, "  CPU per tunnel set-up: gateway %.0f us, driver %.0f us, targets %.0f us\n",
               res.v["setup.cpu.gateway"], res.v["setup.cpu.driver"], res.v["setup.cpu.targets"]);
  res.v["setup.burst.p50"] = percentile(times, 50);
  res.v["setup.burst.p99"] = percentile(times, 99);
  res.v["setup.failures"] = failures;
  std::fprintf(stderr, "  set-up %d at once: p50 %.3f ms  p99 %.3f ms\n", env.opt.burstSize, res.v["setup.burst.p50"],
               res.v["setup.burst.p99"]);
}

// ---------------------------------------------------------------- system calls

namespace {

// True once every thread of `pid` has a tracer.
bool allThreadsTraced(int pid) {
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (!d) return false;
  bool all = true;
  int seen = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    seen++;
    // A thread that exits after being listed yields no lines here, so it does not make the answer
    // false.
    std::ifstream f(base + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line)) {
      // A TracerPid of 0 means that no tracer is attached. The number starts after the ten
      // characters of the label, and stol skips the tab before it.
      if (line.rfind("TracerPid:", 0) == 0) all = all && std::stol(line.substr(10)) != 0;
    }
  }
  closedir(d);
  // Without the check on `seen`, an empty listing would pass as fully traced.
  return all && seen > 0;
}

struct Count {
  std::string name;
  double calls = 0, errors = 0;
};

// The table `strace -c` writes: "% time seconds usecs/call calls [errors] syscall".
std::vector<Count> readStraceSummary(const std::string& path, double& total) {
  std::ifstream f(path);
  std::string line;
  std::vector<Count> out;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    // Drops the heading, the dashed rules and lines too short to be a row.
    if (t.size() < 5 || t[0] == "%" || t[0].find("---") == 0) continue;
    Count c;
    c.name = t.back();
    c.calls = std::stod(t[3]);
    // strace leaves the errors column blank when no call failed, so a row has five words without
    // it and six with it. In "40.00 0.002 5 400 20 read", 400 are the calls and 20 the errors.
    if (t.size() >= 6) c.errors = std::stod(t[4]);
    if (c.name == "total") {
      // The total row goes to the caller and stays out of the list. Without such a row `total` is
      // left untouched, so the caller has to set it to 0 beforehand.
      total = c.calls;
    } else {
      out.push_back(c);
    }
  }
  std::sort(out.begin(), out.end(), [](const Count& a, const Count& b) { return a.calls > b.calls; });
  return out;
}

}  // namespace

void syscallSection(Env& env, Results& res) {
  const std::string out = env.dir + "/strace.txt";
  int pid = spawn({env.opt.strace, "-f", "-c", "-q", "-o", out, "-p", std::to_string(env.gatewayPid)}, -1, -1,
                  env.dir + "/strace.err");
  bool traced = false;
  // Waits up to 200 x 25 ms, 5 s in all. The bursts must not start earlier, since calls made by a
  // thread not yet traced would be missing from the counts.
  for (int i = 0; i < 200 && !(traced = allThreadsTraced(env.gatewayPid)); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!traced) {
    stopProcess(pid);
    res.notes.push_back("gateway system calls per set-up: strace could not attach (see " + env.dir + "/strace.err)");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int opened = 0;
  for (int round = 0; round < env.opt.syscallRounds; round++) {
    // Only successful tunnels count towards the divisor: a burst of 100 with 3 failures adds 97.
    opened += env.opt.burstSize - burst(env, env.opt.burstSize, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  forgetChild(pid);
  kill(pid, SIGINT);  // detaches and writes the summary
  // Waits for strace to exit, so that the summary file is complete before it is read.
  waitpid(pid, nullptr, 0);
  double total = 0;
  auto counts = readStraceSummary(out, total);
  // Also keeps the divisions below from dividing by zero.
  if (opened == 0 || total == 0) {
    res.notes.push_back("gateway system calls per set-up: no summary from strace");
    return;
  }
  res.v["sys.total"] = total / opened;
  std::string list;
  for (const auto& c : counts) {
    // Rare calls are left out of the list but remain in the total, so the listed figures can add
    // up to less than it. With 100 set-ups, 4 calls make 0.04 and are dropped.
    if (c.calls / opened < 0.05) continue;
    char b[128];
    if (c.errors > 0) {
      std::snprintf(b, sizeof b, "%s%s %.2f (%.2f failed)", list.empty() ? "" : ", ", c.name.c_str(), c.calls / opened,
                    c.errors / opened);
    } else {
      std::snprintf(b, sizeof b, "%s%s %.2f", list.empty() ? "" : ", ", c.name.c_str(), c.calls / opened);
    }
    list += b;
  }
  char head[160];
  std::snprintf(head, sizeof head, "gateway system calls per tunnel set-up (strace -f -c, %d set-ups, %d at once): %.1f: ",
                opened, env.opt.burstSize, total / opened);
  res.notes.push_back(head + list);
  std::fprintf(stderr, "  %s%s\n", head, list.c_str());
}

}  // namespace bench
