// The printed table: one row per measure with the gateway, the relays it is
// compared with in this mode (socat for ws://; stunnel and socat's OPENSSL
// address for wss://) and plain TCP, the ratio, the goal and the verdict.
#include "bench.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <unistd.h>

namespace bench {

namespace {

// A missing value and NaN both print as "-", so callers can pass a result or ratio without
// checking it first; fmt(12.345, 1) gives "12.3".
std::string fmt(std::optional<double> v, int decimals) {
  if (!v || std::isnan(*v)) return "-";
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, *v);
  return b;
}

// Three outcomes: an empty optional prints "-", so a goal that could not be judged is kept apart
// from one that was missed.
std::string verdict(std::optional<bool> ok) { return !ok ? "-" : *ok ? "met" : "**missed**"; }

// The first three fields of /proc/loadavg are the 1, 5 and 15 minute averages. They are read at
// the moment of the call, so the figure describes the machine while the table is being printed.
std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Prints rows from a set of results that it only refers to, so the results must outlive it.
// printTable uses one table for the whole run and a short-lived one per direction for the
// regrouped parallel figures.
class Table {
 public:
  // These names serve both as column headings and as the last part of the result keys, so they
  // must match the keys under which the figures were stored, including the space in "socat
  // OPENSSL".
  Table(const Env& env, const Results& r) : r_(r), wss_(env.opt.wss) {
    baselines_ = wss_ ? std::vector<std::string>{"stunnel", "socat OPENSSL"} : std::vector<std::string>{"socat"};
  }
  std::optional<double> g(const std::string& k) const { return r_.get(k); }

  void header() const {
    std::printf("| measure | gateway |");
    for (const auto& b : baselines_) std::printf(" %s |", b.c_str());
    std::printf(" plain TCP | gateway ratio | target | verdict |\n|---|---:|");
    for (size_t i = 0; i < baselines_.size(); i++) std::printf("---:|");
    std::printf("---:|---:|---|---|\n");
  }

  // The better of the baselines for a measure (higher or lower is better),
  // with its name; nothing when none was measured.
  std::optional<std::pair<double, std::string>> better(const std::string& prefix, bool higher) const {
    std::optional<std::pair<double, std::string>> best;
    for (const auto& b : baselines_) {
      auto v = g(prefix + b);
      if (!v) continue;
      // The comparison is strict, so on a tie the baseline listed first stays. With `higher` set,
      // stunnel at 900 and socat OPENSSL at 1100 give {1100, "socat OPENSSL"}; with it unset,
      // stunnel wins.
      if (!best || (higher ? *v > best->first : *v < best->first)) best = std::make_pair(*v, b);
    }
    return best;
  }
  // The text after the ratio. With one baseline its name is enough; with two, the winner is named
  // as well, as in "the better (stunnel)", since it can differ from row to row.
  std::string againstText(const std::optional<std::pair<double, std::string>>& best) const {
    if (!best) return baselines_.size() == 1 ? baselines_[0] : "the better";
    return baselines_.size() == 1 ? best->second : "the better (" + best->second + ")";
  }
  std::string betterName() const { return baselines_.size() == 1 ? baselines_[0] : "the better"; }

  // A row comparing the gateway with the baselines under `prefix` + name.
  // `limit` bounds gateway / better: at least it when `higher`, else at most.
  void compared(const std::string& label, const std::string& prefix, int dec, bool higher, std::optional<double> limit,
                const std::string& extra = "") const {
    auto gw = g(prefix + "gateway");
    auto best = better(prefix, higher);
    std::optional<double> ratio;
    // The ratio stays empty unless both sides were measured and the divisor is above zero; the
    // ratio and the verdict then print "-" while the raw figures still appear.
    if (gw && best && best->first > 0) ratio = *gw / best->first;
    std::optional<bool> ok;
    // The 1e-9 of slack keeps floating-point rounding from failing a ratio that lies on the limit.
    // With `higher` and a limit of 1.3, 1300 against 1000 is met and 1250 is missed.
    if (ratio && limit) ok = higher ? *ratio >= *limit - 1e-9 : *ratio <= *limit + 1e-9;
    std::string target = "-";
    if (limit) {
      char b[96];
      std::snprintf(b, sizeof b, "%s %.2g x %s", higher ? ">=" : "<=", *limit, betterName().c_str());
      // A limit of exactly 1 drops the factor, giving ">= socat" rather than ">= 1 x socat". Other
      // limits keep two significant digits, as in "<= 0.8 x socat".
      target = *limit == 1.0 ? std::string(higher ? ">= " : "<= ") + betterName() : b;
    }
    std::printf("| %s | %s |", label.c_str(), fmt(gw, dec).c_str());
    for (const auto& b : baselines_) std::printf(" %s |", fmt(g(prefix + b), dec).c_str());
    // Plain TCP is shown for reference only: it is not in baselines_, so it never takes part in
    // the ratio or the verdict.
    std::printf(" %s | %s x %s%s | %s | %s |\n", fmt(g(prefix + "plain TCP"), dec).c_str(), fmt(ratio, 2).c_str(),
                againstText(best).c_str(), extra.c_str(), target.c_str(), verdict(ok).c_str());
  }

  // A row with the gateway's figure alone.
  void single(const std::string& label, std::optional<double> v, int dec, const std::string& ratio,
              const std::string& target, std::optional<bool> ok) const {
    std::printf("| %s | %s |", label.c_str(), fmt(v, dec).c_str());
    // The baseline cells, and the plain TCP cell after them, are filled with "-" to keep the row
    // as wide as the header.
    for (size_t i = 0; i < baselines_.size(); i++) std::printf(" - |");
    std::printf(" - | %s | %s | %s |\n", ratio.c_str(), target.c_str(), verdict(ok).c_str());
  }

  const std::vector<std::string>& baselines() const { return baselines_; }
  bool wss() const { return wss_; }

 private:
  const Results& r_;
  bool wss_;
  std::vector<std::string> baselines_;
};

// Strictly less: a value equal to the limit misses the goal. A missing or NaN value gives no
// answer at all, which verdict() prints as "-".
std::optional<bool> below(std::optional<double> v, double limit) {
  if (!v || std::isnan(*v)) return std::nullopt;
  return *v < limit;
}

}  // namespace

// Writes the whole report to standard output as Markdown: first the conditions of the run, then
// the table, then the notes. Figures are looked up by string key, and an empty lookup shows as "-"
// instead of stopping the report.
void printTable(Env& env, const Results& r, const std::string& started) {
  Table t(env, r);
  auto g = [&](const std::string& k) { return r.get(k); };
  const Options& o = env.opt;
  std::printf("\n## corvellan-gateway benchmark (%s)\n\n", o.wss ? "wss://" : "ws://");
  std::printf("- date: %s; commit: %s\n", started.c_str(), o.commit.c_str());
  std::printf("- machine: %ld cores, loopback; load average at start/end: %s\n", sysconf(_SC_NPROCESSORS_ONLN),
              loadAverage().c_str());
  std::printf("- bulk: %.2f GiB per run, median of %d runs; cloud side sends %zu-byte binary messages and reads up to "
              "256 KiB at once; every byte is checked at the receiving end; round trips: %d per run, median of %d runs\n",
              static_cast<double>(o.bulkBytes) / (1ull << 30), o.reps, o.wsMessage, o.rttCount, o.reps);
  std::printf("- parallel: %d tunnels of %.0f MiB each at once\n", o.parallel,
              static_cast<double>(o.parallelBytes) / (1 << 20));
  std::printf("- socat: socat -b %s TCP-LISTEN:...,bind=127.0.0.1,reuseaddr%s TCP:127.0.0.1:...%s, one process per "
              "connection\n",
              o.socatBuffer.c_str(), o.socatOptions.c_str(), o.socatOptions.c_str());
  if (o.wss || !env.negotiated.empty()) {
    std::printf("- TLS: TLS 1.3 with %s only, P-256 test certificate; socat OPENSSL-LISTEN:...,cert=...,key=...,"
                "verify=0,min-version=TLS1.3%s (same -b); stunnel: one process (threads), TCP_NODELAY both sides\n",
                kCipherSuite, o.socatOptions.c_str());
    std::string neg;
    // Joins the entries as "path: what; path: what"; the separator goes before each entry but the
    // first.
    for (const auto& [path, what] : env.negotiated) neg += (neg.empty() ? "" : "; ") + path + ": " + what;
    std::printf("- negotiated: %s\n", neg.empty() ? "-" : neg.c_str());
  }
  std::printf("- gateway soft open-file limit: started with 1024, raised to %s\n\n", fmt(g("gateway.nofile"), 0).c_str());
  t.header();

  const double throughputGoal = o.wss ? 1.2 : 1.3;
  for (const char* dir : {"up", "down"}) {
    std::string d = dir;
    std::string label = d == "up" ? "server to target" : "target to server";
    std::string extra;
    // The figure for socat with the larger buffer is only appended to the ratio cell. "socat 32k"
    // is not a baseline name, so better() never picks it and it cannot change the verdict.
    if (!o.wss) extra = ", " + fmt(r.get("bulk." + d + ".socat 32k"), 0) + " socat -b 32768";
    t.compared("throughput " + label + ", MB/s", "bulk." + d + ".", 0, true, throughputGoal, extra);
  }
  for (const char* dir : {"up", "down"}) {
    std::string d = dir;
    std::string label = d == "up" ? "server to target" : "target to server";
    std::string extra;
    if (!o.wss) extra = ", " + fmt(r.get("cpu." + d + ".socat 32k"), 3) + " s socat -b 32768";
    // Lower is better here, so the limit is an upper bound: 0.45 s against 0.50 s is a ratio of
    // 0.90 and misses 0.8, while 0.35 s gives 0.70 and meets it.
    t.compared("relay CPU per GiB " + label + ", s", "cpu." + d + ".", 3, false, 0.8, extra);
  }
  t.compared("round trip 64 B p50, us", "rtt50.", 1, false, o.wss ? std::nullopt : std::optional<double>(1.0));
  t.compared("round trip 64 B p99, us", "rtt99.", 1, false, std::nullopt);

  for (const char* dir : {"up", "down"}) {
    std::string d = dir;
    std::string label = std::to_string(o.parallel) + " tunnels in parallel " +
                        (d == "up" ? "server to target" : "target to server");
    std::string key = "par." + d + ".";
    // Each path's figures are under par.DIR.PATH.WHAT: gather them per measure.
    Results per;
    for (const auto& [k, v] : r.v) {
      // rfind with position 0 can match only at the start, so this is a prefix test that skips the
      // other direction and all other measures.
      if (k.rfind(key, 0) != 0) continue;
      std::string rest = k.substr(key.size());
      size_t dot = rest.rfind('.');
      // Turns the name around so that compared() can append a path to a measure prefix:
      // "par.up.socat OPENSSL.agg" becomes "agg.socat OPENSSL". The split is at the last dot, so a
      // path name may contain dots but a measure name may not.
      per.v[rest.substr(dot + 1) + "." + rest.substr(0, dot)] = v;
    }
    // This table refers to `per`, which therefore has to be complete here and to live as long as
    // the table; both end with the loop pass.
    Table pt(env, per);
    pt.compared(label + ": aggregate, MB/s", "agg.", 0, true, 1.0);
    auto slow = per.get("slow.gateway"), fair = per.get("fair.gateway");
    std::optional<double> share;
    // How close the slowest gateway tunnel came to its fair share: 40 MB/s against 100 gives 0.40
    // and misses the 0.5 goal. The row is printed by hand because its goal depends on the
    // gateway's own figures and not on a baseline.
    if (slow && fair && *fair > 0) share = *slow / *fair;
    std::printf("| %s: slowest tunnel, MB/s | %s |", label.c_str(), fmt(slow, 1).c_str());
    for (const auto& b : t.baselines()) std::printf(" %s |", fmt(per.get("slow." + b), 1).c_str());
    std::printf(" %s | %s x fair share (%s) | >= 0.5 x fair share | %s |\n", fmt(per.get("slow.plain TCP"), 1).c_str(),
                fmt(share, 2).c_str(), fmt(fair, 1).c_str(), verdict(share ? std::optional<bool>(*share >= 0.5) : std::nullopt).c_str());
    pt.compared(label + ": relay CPU per GiB, s", "cpu.", 3, false, std::nullopt);
  }

  t.single("tunnel set-up alone p50, ms", g("setup.alone.p50"), 3, "-", "< 1", below(g("setup.alone.p50"), 1));
  t.single("tunnel set-up alone p99, ms", g("setup.alone.p99"), 3, "-", "-", std::nullopt);
  t.single("tunnel set-up, " + std::to_string(o.burstSize) + " at once, p50, ms", g("setup.burst.p50"), 3, "-", "-",
           std::nullopt);
  t.single("tunnel set-up, " + std::to_string(o.burstSize) + " at once, p99, ms", g("setup.burst.p99"), 3, "-", "< 25",
           below(g("setup.burst.p99"), 25));
  // The value is a count, so a limit of 0.5 means "exactly none": 0 passes and 1 fails. The
  // failures of the concurrent tunnels below are judged the same way.
  t.single("tunnel set-up failures", g("setup.failures"), 0, "-", "0", below(g("setup.failures"), 0.5));
  {
    auto gw = g("setup.cpu.gateway"), dr = g("setup.cpu.driver"), tg = g("setup.cpu.targets");
    std::optional<double> rest, ratio;
    std::optional<bool> ok;
    // The gateway is measured against the other two parties together, so both must be known. With
    // driver 60, targets 40 and gateway 90 the ratio is 0.90 and the goal is met.
    if (dr && tg) rest = *dr + *tg;
    if (gw && rest && *rest > 0) {
      ratio = *gw / *rest;
      ok = *gw <= *rest;
    }
    t.single("CPU per tunnel set-up (at once): gateway, us", gw, 0,
             fmt(ratio, 2) + " x driver + targets (" + fmt(dr, 0) + " + " + fmt(tg, 0) + ")",
             "<= driver + targets", ok);
  }
  // The breakdown by call does not fit in a cell; syscallSection leaves it in the notes, which are
  // printed after the table.
  t.single("gateway system calls per tunnel set-up", g("sys.total"), 1, "- (by call below)", "-", std::nullopt);
  const std::string n = std::to_string(o.tunnels);
  t.single(n + " tunnels at once: failures", g("conc.failures"), 0, "-", "0", below(g("conc.failures"), 0.5));
  t.single(n + " tunnels: resident memory per tunnel, KiB", g("conc.rssPerTunnel"), 1, "-", "< 100",
           below(g("conc.rssPerTunnel"), 100));
  t.single(n + " tunnels: gateway RSS, MiB / open files", g("conc.rssOpen"), 1, "- (" + fmt(g("conc.files"), 0) + " files)",
           "-", std::nullopt);
  t.single(n + " tunnels: opened per second", g("conc.rate"), 0, "-", "-", std::nullopt);
  t.single("idle before the " + n + "-tunnel burst: resident memory, MiB", g("conc.rssBefore"), 1, "-", "-",
           std::nullopt);
  {
    auto before = g("conc.rssBefore"), after = g("conc.rssAfter");
    std::optional<double> ratio;
    // Shows how much memory is kept after the burst: 12 MiB after against 8 before is 1.5, which
    // still meets the goal because that comparison includes the limit.
    if (before && after && *before > 0) ratio = *after / *before;
    t.single("idle 5 s after the " + n + "-tunnel burst closed: resident memory, MiB", after, 1,
             fmt(ratio, 2) + " x before", "<= 1.5 x before", ratio ? std::optional<bool>(*ratio <= 1.5) : std::nullopt);
  }
  t.single("idle, connected: resident memory, MiB", g("idle.rss"), 1, "-", "< 10", below(g("idle.rss"), 10));
  // /proc counts CPU time in clock ticks (10 ms): one tick is the least it can tell apart from none.
  t.single("idle, connected: CPU over " + std::to_string(o.idleSeconds) + " s, s", g("idle.cpu"), 2, "-",
           "none measurable (<= 1 tick, 0.01 s)", below(g("idle.cpu"), 0.0101));
  t.single("1000 requests/s through one tunnel: resident memory, MiB", g("rate.rss"), 1, "-", "< 10",
           below(g("rate.rss"), 10));
  t.single("1000 requests/s through one tunnel: CPU, % of a core", g("rate.cpu"), 1, "-", "-", std::nullopt);
  t.single("idle after all tests: resident memory, MiB", g("end.rss"), 1, "-", "-", std::nullopt);
  // The blank line ends the Markdown table, so that the notes become a list and not further rows.
  if (!r.notes.empty()) std::printf("\n");
  for (const auto& note : r.notes) std::printf("- %s\n", note.c_str());
}

}  // namespace bench
