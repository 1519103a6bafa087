#include "net/socketcalls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cv {

asio::awaitable<boost::system::error_code> waitReady(asio::ip::tcp::socket& socket,
                                                     asio::ip::tcp::socket::wait_type type, const bool& cancelled) {
  if (cancelled) co_return asio::error::operation_aborted;
  auto [ec] = co_await socket.async_wait(type, asio::as_tuple(asio::use_awaitable));
  // The wait can succeed just as the flag is set, so it is read again; the flag must outlive this
  // coroutine.
  if (!ec && cancelled) ec = asio::error::operation_aborted;
  co_return ec;
}

}  // namespace cv
