// The one translation unit that compiles Asio, its TLS layer, Beast and
// Boost.JSON; every other source only includes their headers.
#include <boost/asio/detail/config.hpp>

// The reactor-state pool below is the epoll reactor's (Linux). Elsewhere
// Asio has no such states: on Windows it runs on I/O completion ports.
#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/version.hpp>

#include <cstddef>
#include <mutex>
#include <new>

namespace {

// Asio's reactor keeps one state object for every socket that was ever open
// at the same time, and reuses them but never frees them. Allocated in the
// middle of a burst's short-lived tunnel memory, each of these would pin a
// page of it once the burst is over (tens of MiB after thousands of tunnels);
// packed together in blocks of their own they cost only their own size.
class ReactorStates {
 public:
  using State = boost::asio::detail::epoll_reactor::descriptor_state;

  void* allocate() {
    std::lock_guard lock(mu_);
    if (free_) {
      Slot* s = free_;
      free_ = s->next;
      return s;
    }
    if (left_ == 0) {
      next_ = static_cast<Slot*>(::operator new(sizeof(Slot) * kPerBlock));  // kept for the process
      left_ = kPerBlock;
    }
    left_--;
    return next_++;
  }

  void release(void* p) {
    std::lock_guard lock(mu_);
    Slot* s = static_cast<Slot*>(p);
    s->next = free_;
    free_ = s;
  }

 private:
  union Slot {
    Slot* next;
    alignas(State) std::byte bytes[sizeof(State)];
  };
  static constexpr size_t kPerBlock = 256;
  std::mutex mu_;
  Slot* free_ = nullptr;
  Slot* next_ = nullptr;
  size_t left_ = 0;
};

ReactorStates& reactorStates() {
  static auto* states = new ReactorStates;  // outlives every io_context
  return *states;
}

}  // namespace

// Asio's pool is internal to it: another Boost may allocate these states
// differently, and the specialisations below would then go unused.
static_assert(BOOST_VERSION == 108100, "check that Asio still allocates its reactor states through object_pool_access");

namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  return new (reactorStates().allocate()) epoll_reactor::descriptor_state(locking);
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* state) {
  state->~descriptor_state();
  reactorStates().release(state);
}

}  // namespace boost::asio::detail
#endif  // BOOST_ASIO_HAS_EPOLL

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
