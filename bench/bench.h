// What the driver's sections share: the options, the running processes
// (targets, gateway, TLS relays), the paths a test can take to a target, and
// the results the table is printed from.
#pragma once

#include "cloud.h"
#include "common.h"
#include "stream.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Options {
  std::string gateway;
  std::string socat = "socat";
  // socat at its best here: 512 KiB per read and write (-b; 128 KiB moved
  // 40-70 % less at twice the CPU per GiB) and TCP_NODELAY on both sides
  // (another 10-15 %).
  std::string socatBuffer = "524288";
  std::string socatOptions = ",nodelay";  // added to both of socat's addresses
  std::string stunnel = "stunnel4";
  std::string strace = "strace";
  std::string commit = "unknown";
  bool wss = false;  // the gateway reaches the cloud side over TLS
  uint64_t bulkBytes = 1ull << 30;
  int reps = 3;
  size_t wsMessage = 32768;  // size of the binary messages the cloud side sends
  int rttCount = 10000;
  int setupCount = 300;
  int burstRounds = 5;
  int burstSize = 100;
  int syscallRounds = 2;  // of burstSize set-ups under strace
  int tunnels = 9000;
  int parallel = 64;
  uint64_t parallelBytes = 0;  // per tunnel; 0: bulkBytes / 32, at least 16 MiB
  int idleSeconds = 60;
  int rateSeconds = 10;
  std::string only;   // comma-separated sections; empty: all
  std::string paths;  // empty: the mode's own list
  std::string dirs = "up,down";  // bulk directions
};

bool listed(const std::string& list, const std::string& item);

struct Path {
  // socat32k: socat with the gateway's read size (-b 32768), to tell the
  // cost of the read size from the cost of the relay. stunnel and socatTls
  // take TLS from the driver and relay it to the plain target.
  enum Kind { plain, socat, gateway, socat32k, stunnel, socatTls } kind;
  const char* name() const;       // in the table and the results
  static std::optional<Path> parse(const std::string& option);
  bool tls() const { return kind == stunnel || kind == socatTls; }
};

enum class Target { sink, source, echo };

struct Env {
  Options opt;
  int ports[3] = {0, 0, 0};  // of the targets, by Target
  int targetsPid = 0;
  int targetsIn = -1;  // closing it ends the target process
  std::string dir;
  int gatewayPid = 0;
  CloudSide cloud;
  TlsFiles certs;
  SSL_CTX* serverTls = nullptr;  // the cloud side's, in wss mode
  SSL_CTX* clientTls = nullptr;  // the driver's toward the TLS relays
  int stunnelPid = 0;
  int stunnelPorts[3] = {0, 0, 0};
  std::map<std::string, std::string> negotiated;  // path name -> TLS version and suite
  int port(Target t) const { return ports[static_cast<int>(t)]; }
};

struct Results {
  std::map<std::string, double> v;  // key -> value; missing: not measured
  std::vector<std::string> notes;   // lines printed under the table
  std::optional<double> get(const std::string& k) const {
    auto it = v.find(k);
    if (it == v.end()) return std::nullopt;
    return it->second;
  }
};

// A connection through one path, and the process whose CPU time it costs.
struct Relay {
  Stream stream;
  bool ws = false;
  int pid = 0;     // the relaying process, for CPU readings; 0 for none
  int ownPid = 0;  // a relay process started for this connection alone, to reap
};

std::vector<Path> chosenPaths(const Options& o);
Relay connect(Env& env, Path path, Target target);
// Many at once: one gateway tunnel each, one socat process each, or one
// stunnel for all; each stream is blocking.
std::vector<Relay> connectMany(Env& env, Path path, Target target, int count);
void disconnect(Relay& r);
// Certificates and TLS contexts; the gateway trusts the CA through SSL_CERT_FILE.
void prepareTls(Env& env);
void startStunnel(Env& env);
void stopRelays(Env& env);

// Sends one message: a binary WebSocket message through the gateway, raw bytes otherwise.
void sendMessage(Relay& r, std::string_view data);
std::string lengthHeader(uint64_t n);
std::string sinkHeader(uint64_t length, uint64_t period, uint64_t group = 0, uint64_t members = 0);

// Receives exactly `n` payload bytes, passing each piece to `take`
// (returning false stops with failure).
class Receiver {
 public:
  explicit Receiver(Relay& r);
  template <typename Take>
  bool receive(uint64_t n, Take&& take);
  bool receive(uint64_t n, std::string* out);

 private:
  Relay& r_;
  std::unique_ptr<char[]> buf_;
  FrameReader reader_;
};

template <typename Take>
bool Receiver::receive(uint64_t n, Take&& take) {
  uint64_t got = 0;
  // Bytes of a previous read beyond what was asked for are not expected:
  // every test waits for its answer before it asks again.
  while (got < n) {
    size_t want = r_.ws ? kChunk : static_cast<size_t>(std::min<uint64_t>(kChunk, n - got));
    ssize_t k = r_.stream.readSome(buf_.get(), want);
    if (k <= 0) return false;
    if (!r_.ws) {
      if (!take(buf_.get(), static_cast<size_t>(k))) return false;
      got += static_cast<uint64_t>(k);
      continue;
    }
    bool bad = false;
    bool ok = reader_.feed(
        buf_.get(), static_cast<size_t>(k), true,
        [&](const FrameReader::Frame& f, const char* p, size_t len) {
          if (f.opcode != 0x2 && f.opcode != 0x0) {
            bad = true;
            return;
          }
          if (!bad && !take(p, len)) bad = true;
          got += len;
        },
        [](const FrameReader::Frame&) {});
    if (!ok || bad) return false;
  }
  return true;
}

// The sections.
void bulkSection(Env& env, Results& res);
void rttSection(Env& env, Results& res);
void parallelSection(Env& env, Results& res);
void setupSection(Env& env, Results& res);
void syscallSection(Env& env, Results& res);
void concurrencySection(Env& env, Results& res);
void idleSection(Env& env, Results& res);
void rateSection(Env& env, Results& res);
void printTable(Env& env, const Results& r, const std::string& started);

}  // namespace bench
