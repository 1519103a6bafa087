// HostLookup with a blocking lookup that stalls until the test lets it go:
// callers leave at once when their scope ends, a stalled name holds up no
// other, the thread cap queues lookups without ignoring their scopes, and
// IP addresses need no thread.
#include "net/lookup.h"

#include "net/stalled_lookup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace cv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

struct Outcome {
  error_code ec;
  HostLookup::Endpoints endpoints;
};

// Starts a lookup on a connection executor; the future holds its outcome.
std::future<Outcome> start(HostLookup& lookup, std::string host, std::string service,
                           std::shared_ptr<CancelScope> scope = nullptr) {
  auto task = [](HostLookup& lookup, std::string host, std::string service,
                 std::shared_ptr<CancelScope> scope) -> asio::awaitable<Outcome> {
    Outcome o;
    o.ec = co_await lookup.resolve(scope, host, service, o.endpoints);
    co_return o;
  };
  return asio::co_spawn(nextExecutor(), task(lookup, std::move(host), std::move(service), std::move(scope)),
                        asio::use_future);
}

Outcome await(std::future<Outcome>& f, std::chrono::milliseconds within = 2s) {
  if (f.wait_for(within) != std::future_status::ready) {
    ADD_FAILURE() << "lookup did not return in time";
    std::abort();  // it still refers to this test's objects
  }
  return f.get();
}

TEST(HostLookup, CancellingTheScopeAbandonsAStalledLookupAtOnce) {
  StalledLookup stalled;
  auto scope = std::make_shared<CancelScope>();
  auto f = start(stalled.lookup, "slow.test", "80", scope);
  ASSERT_TRUE(stalled.waitStarted(1));
  auto cancelled = Clock::now();
  scope->cancel();
  Outcome o = await(f);
  EXPECT_LT(Clock::now() - cancelled, 1s);
  EXPECT_EQ(o.ec, asio::error::operation_aborted);
  EXPECT_TRUE(o.endpoints.empty());

  // The answer that comes later is dropped; a scope cancelled beforehand
  // starts no lookup at all.
  stalled.release();
  auto again = start(stalled.lookup, "slow.test", "80", scope);
  EXPECT_EQ(await(again).ec, asio::error::operation_aborted);
  EXPECT_EQ(stalled.started(), 1);
}

TEST(HostLookup, AStalledNameHoldsUpNoOtherLookup) {
  StalledLookup stalled;
  auto slow = start(stalled.lookup, "slow.test", "443");
  ASSERT_TRUE(stalled.waitStarted(1));
  auto fast = start(stalled.lookup, "fast.test", "443");
  Outcome o = await(fast);
  ASSERT_FALSE(o.ec) << o.ec.message();
  ASSERT_EQ(o.endpoints.size(), 1u);
  EXPECT_EQ(o.endpoints[0], asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), 443));

  stalled.release();
  Outcome late = await(slow);
  EXPECT_FALSE(late.ec);
  EXPECT_EQ(late.endpoints.size(), 1u);
}

TEST(HostLookup, AtTheThreadCapLookupsQueueAndStillHonourTheirScope) {
  StalledLookup stalled(2);
  auto first = start(stalled.lookup, "slow.test", "1");
  auto second = start(stalled.lookup, "slow.test", "2");
  ASSERT_TRUE(stalled.waitStarted(2));

  // A third waits for a thread, and leaves when its scope ends.
  auto scope = std::make_shared<CancelScope>();
  auto queued = start(stalled.lookup, "fast.test", "3", scope);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);
  scope->cancel();
  EXPECT_EQ(await(queued).ec, asio::error::operation_aborted);

  // A fourth is answered once a thread comes free; the abandoned third never ran.
  auto fourth = start(stalled.lookup, "fast.test", "4");
  stalled.release();
  EXPECT_FALSE(await(fourth).ec);
  EXPECT_FALSE(await(first).ec);
  EXPECT_FALSE(await(second).ec);
  EXPECT_EQ(stalled.started(), 3);
  EXPECT_EQ(stalled.mostAtOnce(), 2);
}

TEST(HostLookup, AnIpAddressNeedsNoLookup) {
  StalledLookup stalled;
  struct Case {
    std::string host, service;
    asio::ip::tcp::endpoint want;
  } cases[] = {
      {"10.1.2.3", "5432", {asio::ip::make_address("10.1.2.3"), 5432}},
      {"::1", "", {asio::ip::make_address("::1"), 0}},
      {"127.0.0.1", "65535", {asio::ip::make_address("127.0.0.1"), 65535}},
  };
  for (const auto& c : cases) {
    auto f = start(stalled.lookup, c.host, c.service);
    Outcome o = await(f);
    EXPECT_FALSE(o.ec) << c.host;
    ASSERT_EQ(o.endpoints.size(), 1u) << c.host;
    EXPECT_EQ(o.endpoints[0], c.want);
  }
  EXPECT_EQ(stalled.started(), 0);
}

// The codes and answers are those of Asio's asynchronous resolver, which
// the rest of the program classifies (a DNS failure, for one).
TEST(HostLookup, SystemLookupAnswersAsAsiosResolverDoes) {
  struct Case {
    std::string host, service;
  } cases[] = {{"localhost", "80"}, {"nosuch.invalid", "443"}, {"127.0.0.1", "nosuch-service"}, {"localhost", "http"}};
  for (const auto& c : cases) {
    auto viaAsio = [](std::string host, std::string service) -> asio::awaitable<Outcome> {
      asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
      auto [ec, results] = co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
      Outcome o{ec, {}};
      for (const auto& entry : results) o.endpoints.push_back(entry.endpoint());
      co_return o;
    };
    auto f = asio::co_spawn(nextExecutor(), viaAsio(c.host, c.service), asio::use_future);
    Outcome want = await(f, 20s);
    Outcome got;
    got.ec = HostLookup::systemLookup(c.host, c.service, got.endpoints);
    EXPECT_EQ(got.ec, want.ec) << c.host << " " << c.service << ": " << got.ec.message();
    EXPECT_EQ(got.endpoints, want.endpoints) << c.host << " " << c.service;
  }
}

}  // namespace
}  // namespace cv
