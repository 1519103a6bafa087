// Host name lookups that a caller can abandon. The system resolver blocks
// its thread until it has an answer or gives up, which can take far longer
// than the caller's time limit; so each lookup runs on a lookup thread of
// its own, and the caller resumes as soon as the answer is in or its scope
// is cancelled, whichever comes first. An abandoned lookup finishes on its
// thread and its answer is dropped. A slow name never holds up the lookup of
// another while a lookup thread is free.
#pragma once

#include "net/io.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv {

class HostLookup {
 public:
  using Endpoints = std::vector<asio::ip::tcp::endpoint>;
  // The blocking lookup a lookup thread runs.
  using Blocking = std::function<boost::system::error_code(const std::string& host, const std::string& service,
                                                           Endpoints& out)>;

  // The system resolver, with the codes of Asio's resolver (host_not_found,
  // host_not_found_try_again, ...).
  static boost::system::error_code systemLookup(const std::string& host, const std::string& service, Endpoints& out);

  // At most `maxThreads` lookups run at once; further ones wait for a free
  // thread (still honouring their scope). Idle threads end after a while.
  explicit HostLookup(Blocking blocking = systemLookup, unsigned maxThreads = 32);

  // The TCP endpoints of `host` and `service` (a port number or a service
  // name; empty for port 0). An IP address with a numeric or empty service
  // needs no lookup and no thread. Returns operation_aborted when `scope`
  // was cancelled first, the resolver's code when it failed, or the system
  // error when no lookup thread could be started.
  asio::awaitable<boost::system::error_code> resolve(std::shared_ptr<CancelScope> scope, std::string host,
                                                     std::string service, Endpoints& out);

 private:
  struct Job;
  class Pool;
  std::shared_ptr<Pool> pool_;
};

// True for the codes by which a lookup failed to find the host or service
// (on Windows they share the system category with every socket error).
bool isLookupFailure(const boost::system::error_code& ec);

// The program's lookups, on one shared set of lookup threads.
HostLookup& hostLookup();

}  // namespace cv
