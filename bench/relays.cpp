// The paths from the driver to a target: straight, through socat (plain or
// with its OPENSSL address), through stunnel, or through the gateway.
#include "bench.h"

#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

// The added commas make it match whole items only: ",socat32k,plain," does not contain ",socat,".
// An empty list contains no named item.
bool listed(const std::string& list, const std::string& item) {
  return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

namespace {

// option is what --paths accepts; name is what the output shows and what keys the results.
struct PathName {
  Path::Kind kind;
  const char* option;
  const char* name;
};
constexpr PathName kPathNames[] = {
    {Path::plain, "plain", "plain TCP"},    {Path::socat, "socat", "socat"},
    {Path::gateway, "gateway", "gateway"},  {Path::socat32k, "socat32k", "socat 32k"},
    {Path::stunnel, "stunnel", "stunnel"},  {Path::socatTls, "socat-tls", "socat OPENSSL"},
};

// Used both as the target name asked of the gateway and as the service name in stunnel's
// configuration.
const char* targetName(Target t) { return t == Target::sink ? "sink" : t == Target::source ? "source" : "echo"; }

// The kernel picks the port. The listener is closed again because the relay has to bind the port
// itself.
int freePort() {
  int fd = listenLoopback(1);
  int port = localPort(fd);
  close(fd);
  return port;
}

// A relay process just started listens a moment later: retry until it does.
int connectWhenListening(int port, int pid) {
  // Up to 500 tries 10 ms apart, so about 5 seconds; after that the result is negative.
  int fd = -1;
  for (int i = 0; i < 500 && (fd = connectLoopback(port)) < 0; i++) {
    // A relay that has already exited, for example over a bad option, ends the wait at once.
    // waitpid has then reaped it and its pid may be reused, so it must be forgotten.
    if (pid && waitpid(pid, nullptr, WNOHANG) == pid) {
      forgetChild(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// socat relays one connection and ends (no fork option): its CPU time is
// that of this one process. Its buffer size and socket options are the
// driver's --socat-buffer and --socat-options, the same for every socat path.
int startSocat(Env& env, Path p, int listenPort, int targetPort) {
  // Only the 32k path has a fixed buffer; the other socat paths take the option's value.
  std::string buffer = p.kind == Path::socat32k ? "32768" : env.opt.socatBuffer;
  std::string listen = (p.kind == Path::socatTls ? "OPENSSL-LISTEN:" : "TCP-LISTEN:") + std::to_string(listenPort) +
                       ",bind=127.0.0.1,reuseaddr";
  std::vector<std::string> extraEnv;
  std::string log;
  if (p.kind == Path::socatTls) {
    listen += ",cert=" + env.certs.cert + ",key=" + env.certs.key + ",verify=0,min-version=TLS1.3";
    // socat cannot name TLS 1.3 suites itself: OpenSSL's configuration does.
    extraEnv.push_back("OPENSSL_CONF=" + env.dir + "/openssl-socat.cnf");
    log = env.dir + "/socat-tls.log";
  }
  // Appended as given to both addresses, so a nonempty value has to start with its own comma, as
  // the usage text shows.
  listen += env.opt.socatOptions;
  std::string to = "TCP:127.0.0.1:" + std::to_string(targetPort) + env.opt.socatOptions;
  return spawn({env.opt.socat, "-b", buffer, listen, to}, -1, -1, log, 0, extraEnv);
}

// Each section names the next, down to the defaults OpenSSL applies to new TLS contexts.
// prepareTls writes the file before any socat process is pointed at it.
void writeSocatTlsConfig(const Env& env) {
  std::ofstream(env.dir + "/openssl-socat.cnf") << "openssl_conf = cvbench_init\n"
                                                   "[cvbench_init]\nssl_conf = cvbench_ssl\n"
                                                   "[cvbench_ssl]\nsystem_default = cvbench_tls\n"
                                                   "[cvbench_tls]\nMinProtocol = TLSv1.3\nMaxProtocol = TLSv1.3\n"
                                                   "Ciphersuites = "
                                                << kCipherSuite << "\n";
}

void noteNegotiated(Env& env, Path p, const Stream& s) {
  std::string what = s.negotiated();
  // A reference into the map: the first connection of a path finds it empty, prints the result and
  // stores it for the table.
  auto& seen = env.negotiated[p.name()];
  if (seen.empty()) {
    std::fprintf(stderr, "  %s: TLS negotiated %s\n", p.name(), what.c_str());
    seen = what;
  }
  // Checked on each call, not just the first, so that no path is measured with another protocol
  // version or cipher suite than the rest.
  if (what != std::string("TLSv1.3 ") + kCipherSuite) die(std::string(p.name()) + " negotiated " + what);
}

}  // namespace

const char* Path::name() const {
  for (const auto& n : kPathNames) {
    if (n.kind == kind) return n.name;
  }
  return "?";
}

std::optional<Path> Path::parse(const std::string& option) {
  for (const auto& n : kPathNames) {
    if (option == n.option) return Path{n.kind};
  }
  return std::nullopt;
}

// "plain,socat" gives "plain" from position 0 and "socat" from position 6. After a trailing comma
// start equals the size, which substr accepts and turns into an empty item; items that name no
// path add nothing.
std::vector<Path> chosenPaths(const Options& o) {
  std::vector<Path> out;
  size_t start = 0;
  while (start <= o.paths.size()) {
    size_t comma = o.paths.find(',', start);
    std::string item = o.paths.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (auto p = Path::parse(item)) out.push_back(*p);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void prepareTls(Env& env) {
  // A second call keeps the certificates and contexts already in use.
  if (env.clientTls) return;
  if (!makeCertificates(env.dir, env.certs)) die("cannot make test certificates; see " + env.dir + "/openssl.log");
  env.serverTls = serverContext(env.certs);
  env.clientTls = clientContext(env.certs);
  writeSocatTlsConfig(env);
}

void startStunnel(Env& env) {
  // One stunnel serves all targets and connections, so each later call returns here.
  if (env.stunnelPid) return;
  std::string conf = env.dir + "/stunnel.conf";
  std::ofstream f(conf);
  // Defaults for every service first, then one service per target. Its
  // buffers are fixed at build time; TCP_NODELAY on both sides as socat's.
  f << "foreground = yes\npid =\nsyslog = no\ndebug = 4\noutput = " << env.dir << "/stunnel.log\n"
    << "cert = " << env.certs.cert << "\nkey = " << env.certs.key << "\n"
    << "sslVersionMin = TLSv1.3\nsslVersionMax = TLSv1.3\nciphersuites = " << kCipherSuite << "\n"
    << "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
  for (Target t : {Target::sink, Target::source, Target::echo}) {
    int i = static_cast<int>(t);
    // Indexed by the target's value, as connect() does when it looks the port up.
    env.stunnelPorts[i] = freePort();
    f << "[" << targetName(t) << "]\naccept = 127.0.0.1:" << env.stunnelPorts[i]
      << "\nconnect = 127.0.0.1:" << env.port(t) << "\n";
  }
  // The configuration must be on disk before stunnel starts and reads it.
  f.close();
  env.stunnelPid = spawn({env.opt.stunnel, conf}, -1, -1, env.dir + "/stunnel.err");
  // Waits until every service accepts, so connect() can go straight to the port without retrying.
  for (int port : env.stunnelPorts) {
    int fd = connectWhenListening(port, env.stunnelPid);
    if (fd < 0) die("stunnel did not start; see " + env.dir + "/stunnel.log and stunnel.err");
    close(fd);
  }
}

void stopRelays(Env& env) {
  if (env.stunnelPid) stopProcess(env.stunnelPid);
  // Cleared so that a second call stops nothing and a later startStunnel starts a new process.
  env.stunnelPid = 0;
}

// Returns a usable relay or ends the run. pid is the process whose CPU time counts; ownPid is set
// only for a process started for this one connection.
Relay connect(Env& env, Path path, Target target) {
  Relay r;
  switch (path.kind) {
    case Path::plain:
      r.stream = Stream(connectLoopback(env.port(target)));
      break;
    case Path::socat:
    case Path::socat32k:
    case Path::socatTls: {
      int port = freePort();
      // The one case that sets ownPid. stunnel and the gateway are shared, so disconnect() must
      // leave them running.
      r.ownPid = r.pid = startSocat(env, path, port, env.port(target));
      int fd = connectWhenListening(port, r.ownPid);
      if (fd >= 0) r.stream = path.kind == Path::socatTls ? Stream(fd, env.clientTls, false) : Stream(fd);
      break;
    }
    case Path::stunnel:
      startStunnel(env);
      r.pid = env.stunnelPid;
      r.stream = Stream(connectLoopback(env.stunnelPorts[static_cast<int>(target)]), env.clientTls, false);
      break;
    case Path::gateway:
      r.stream = env.cloud.openHandoff(targetName(target), 10);
      // The gateway path carries WebSocket frames, and ws tells senders and receivers to add and
      // strip them.
      r.ws = true;
      r.pid = env.gatewayPid;
      if (r.stream.valid() && r.stream.tls()) noteNegotiated(env, path, r.stream);
      break;
  }
  if (!r.stream.valid()) die(std::string("cannot connect through ") + path.name() + " to " + targetName(target));
  if (path.tls()) {
    // The handshake is finished before the relay is handed out, and the cipher suite can be
    // checked only after it.
    if (!r.stream.handshakeNow(10)) die(std::string("TLS handshake with ") + path.name() + " failed");
    r.stream.bulk();
    noteNegotiated(env, path, r.stream);
  }
  return r;
}

// Gateway tunnels are requested together in one call, the others connected one after another. A
// single failure ends the run, so the result holds count relays.
std::vector<Relay> connectMany(Env& env, Path path, Target target, int count) {
  std::vector<Relay> out;
  if (path.kind != Path::gateway) {
    for (int i = 0; i < count; i++) out.push_back(connect(env, path, target));
    return out;
  }
  for (Stream& s : env.cloud.openHandoffs(targetName(target), count, 30)) {
    if (!s.valid()) die("a gateway tunnel to " + std::string(targetName(target)) + " failed");
    Relay r;
    r.stream = std::move(s);
    r.ws = true;
    r.pid = env.gatewayPid;
    out.push_back(std::move(r));
  }
  return out;
}

void disconnect(Relay& r) {
  // Closing comes first, because socat exits by itself once its connection is gone. It gets 200
  // tries 10 ms apart, about 2 seconds, before it is stopped.
  r.stream.close();
  if (r.ownPid) {
    for (int i = 0; i < 200; i++) {
      if (waitpid(r.ownPid, nullptr, WNOHANG) == r.ownPid) {
        forgetChild(r.ownPid);
        r.ownPid = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r.ownPid) stopProcess(r.ownPid);
    r.ownPid = 0;
  }
}

std::string lengthHeader(uint64_t n) {
  std::string h(8, '\0');
  // In the machine's own byte order; the targets are this same binary on the same machine.
  std::memcpy(h.data(), &n, 8);
  return h;
}

std::string sinkHeader(uint64_t length, uint64_t period, uint64_t group, uint64_t members) {
  // Four 64-bit fields without padding, so the request is 32 bytes in the order of the struct.
  SinkHeader h{length, period, group, members};
  return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

void sendMessage(Relay& r, std::string_view data) {
  // On the gateway path the data goes out as one complete binary message, elsewhere as bare bytes.
  std::string framed = r.ws ? serverFrame(kFin | kBinary, data) : std::string(data);
  if (!r.stream.writeAll(framed)) die("send");
}

Receiver::Receiver(Relay& r) : r_(r), buf_(new char[kChunk]) {}

bool Receiver::receive(uint64_t n, std::string* out) {
  // The lambda selects the other overload. A null out discards the bytes; otherwise they are
  // appended to what it holds, which is why rateSection clears its string before each echo.
  return receive(n, [&](const char* p, size_t len) {
    if (out) out->append(p, len);
    return true;
  });
}

}  // namespace bench
