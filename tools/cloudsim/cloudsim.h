// A local stand-in for the cloud side of the gateway's protocols: it accepts
// control and data WebSocket connections on loopback, checks and records what
// the gateway sends, opens tunnels on request, and misbehaves on purpose.
// Used in-process by the end-to-end tests and by the corvellan-cloudsim demo.
//
// All network work runs on the simulator's own thread; every public function
// may be called from any thread. Handles (Peer) must not be used after the
// CloudSim that produced them is destroyed.
#pragma once

#include "base/error.h"
#include "cloudsim/testcerts.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvsim {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;  // as received

// Value of the first header named `name` (any letter case), or "".
std::string headerValue(const Headers& headers, std::string_view name);

// One WebSocket message.
struct Message {
  bool binary = false;
  std::string data;
};

// What the simulator does with one connection attempt.
struct Attempt {
  enum class Then {
    serve,        // keep serving normally
    close,        // send a close frame with `closeCode` (0: a frame without a code)
    silence,      // stop reading and writing: pings go unanswered
    cut,          // close the socket without a close frame
    cutMidFrame,  // write the start of a frame, then close the socket
  };
  int status = 101;   // 101 accepts the upgrade; any other HTTP status rejects it
  std::string body;   // body of a rejection ("<status> <reason>\n" when empty)
  int httpVersion = 11;  // of a rejection: 11 or 10
  bool answer = true; // false: read the upgrade request and never answer it
  Then then = Then::serve;  // applied after "register" (control) or at once (data)
  int closeCode = 1000;

  static Attempt accept() { return {}; }
  static Attempt reject(int status, std::string body = {}, int httpVersion = 11);
  static Attempt noAnswer();
  static Attempt acceptThen(Then then, int closeCode = 1000);
};

// Handle of one accepted WebSocket connection (control or data). Cheap to copy.
class Peer {
 public:
  struct State;
  Peer() = default;
  explicit Peer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  explicit operator bool() const { return s_ != nullptr; }

  const Headers& headers() const;
  std::string header(std::string_view name) const { return headerValue(headers(), name); }
  // The TCP port of the gateway's end of this connection.
  int remotePort() const;

  // Queued in order on the simulator's thread; ignored once the connection ended.
  void sendText(std::string text);
  void sendBinary(std::string bytes);
  void sendPingFrame();
  void close(int code = 1000, std::string reason = {});  // close frame; code 0 sends one without a code
  void cut();                   // close the socket without a close frame (silent too)
  // Writes the header of a binary frame of `announced` bytes and `sent`,
  // the start of its payload, then closes the socket.
  void cutMidFrame(uint64_t announced = 1000, std::string sent = "part");
  // Writes one text message that never ends, until a write fails, then
  // closes the socket: one frame that announces 2^40 bytes, or
  // (`fragmented`) continuation frames without a final one.
  void sendEndlessText(bool fragmented);
  void goSilent();              // stop reading and writing, keep the socket open
  // Stops reading until called with false: what the gateway sends waits in
  // the network buffers, and its writes stall once they are full.
  void holdReading(bool hold);

  // The next message received (in order), or none after the time-out or once
  // the connection ended and every message was read.
  std::optional<Message> read(Millis timeout);
  // Messages received until `n` bytes came together or the time ran out.
  std::string readBytes(size_t n, Millis timeout);
  // True once the connection has ended (closed by either side or broken).
  bool waitEnded(Millis timeout);
  // Close code the gateway sent (1005 for a close frame without a code), or -1
  // while open or when the connection ended without a close frame.
  int closeCode() const;

 private:
  std::shared_ptr<State> s_;
};

// One control connection attempt as the simulator saw it.
struct ControlRecord {
  Clock::time_point at;           // when the upgrade request arrived
  Headers headers;
  int status = 0;                 // 101 accepted, else the rejection; 0 unanswered
  std::string registerMessage;    // bytes of "register", empty until it arrived
  std::vector<std::string> messages;  // text messages received, in order
  int pingFrames = 0;             // WebSocket ping frames received
  bool ended = false;
};

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string apiKey = "demo-key";
  std::string tlsCertFile;  // PEM chain; with tlsKeyFile the server speaks wss
  std::string tlsKeyFile;
  Millis pingInterval{0};   // JSON "ping" on each control connection; 0: never
  // Give every registered target a TCP listener on 127.0.0.1 whose clients are
  // relayed through a tunnel to that target.
  bool exposeTargets = false;
  int exposeBasePort = 0;   // first listener port; 0: any free port
  std::function<void(const std::string&)> log;  // one line per event
};

class CloudSim {
 public:
  CloudSim();
  ~CloudSim();  // stops
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  cv::Error start(Options options = {});
  void stop();

  int port() const;
  // ws://HOST:PORT/ws/tunnels, wss with TLS; HOST is the listen address
  // (127.0.0.1 when listening on all addresses).
  std::string url() const;

  // Behaviours for the next connection attempts, in order; once used up,
  // attempts are accepted. Setting a list replaces the previous one.
  void setControlAttempts(std::vector<Attempt> attempts);
  void setDataAttempts(std::vector<Attempt> attempts);

  // Snapshot of every control connection attempt, oldest first.
  std::vector<ControlRecord> controls() const;
  bool waitForConnections(size_t n, Millis timeout);
  // The n-th "register" message received (1 = first), across connections.
  std::optional<std::string> waitForRegister(Millis timeout, size_t nth = 1);
  // The first text message on any control connection that matches.
  std::optional<std::string> waitForMessage(const std::function<bool(const std::string&)>& match,
                                            Millis timeout);
  // The most recently accepted control connection.
  Peer control() const;

  // Sends "open_tunnel" on the latest registered control connection; returns
  // the new request ID, or "" when no gateway is registered.
  std::string openTunnel(const std::string& target, bool useTls);
  // Sends a JSON "ping" on the latest control connection.
  bool sendPing();
  // The data connection that carries this request ID.
  Peer waitForData(const std::string& requestId, Millis timeout);

  // exposeTargets: listener port per target name, once registered.
  std::map<std::string, int> exposedPorts() const;
  int waitForExposed(const std::string& target, Millis timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Writes test certificates into `dir` and starts `sim` speaking wss with them.
cv::Error startWithTestTls(CloudSim& sim, const std::string& dir, TestCertificates& certs);

}  // namespace cvsim
