#include "net/tlssocket.h"

#include "net/socketcalls.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/container/small_vector.hpp>
#include <new>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdexcept>

namespace cv {

using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// A read of the socket takes up to this much: several full records.
constexpr size_t kReadAhead = 65536;
// A write's records are sent when this many have gathered, and at its end.
constexpr size_t kMaxGathered = 1 << 20;

int writeOut(BIO* bio, const char* data, size_t n, size_t* written) {
  auto* out = static_cast<TlsSocket::Output*>(BIO_get_data(bio));
  try {
    out->bytes.insert(out->bytes.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  out->appended += n;
  *written = n;
  return 1;
}

long controlOut(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int createOut(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* outputMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls records to send");
    if (!m || BIO_meth_set_write_ex(m, writeOut) != 1 || BIO_meth_set_ctrl(m, controlOut) != 1 ||
        BIO_meth_set_create(m, createOut) != 1) {
      throw std::runtime_error("cannot set up OpenSSL's output");
    }
    return m;
  }();
  return method;
}

}  // namespace

TlsSocket::TlsSocket(tcp::socket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
  allowDirectCalls(socket_);  // OpenSSL reads the socket itself
  ssl_ = SSL_new(context.native_handle());
  BIO* in = ssl_ ? BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE) : nullptr;
  BIO* out = in ? BIO_new(outputMethod()) : nullptr;
  if (!out) {
    BIO_free(in);
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(out, &out_);
  SSL_set_bio(ssl_, in, out);
  // Idle connections hold no record buffers; bulk ones read several
  // records with each system call.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAhead);
  SSL_set_connect_state(ssl_);
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

void TlsSocket::cancel() {
  cancelled_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

// The code Asio's TLS stream reports for the same failure.
error_code TlsSocket::failure(int ret) {
  const error_code socketError = lastError();  // of the socket call that failed, if one did
  const int kind = SSL_get_error(ssl_, ret);
  const unsigned long sslError = ERR_get_error();
  ERR_clear_error();
  switch (kind) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(sslError) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
      return error_code(static_cast<int>(sslError), asio::error::get_ssl_category());
    case SSL_ERROR_SYSCALL:
      if (sslError != 0) return error_code(static_cast<int>(sslError), asio::error::get_ssl_category());
      if (ret == 0 || !socketError) return asio::ssl::error::stream_truncated;  // the TCP end
      return socketError;
    default:
      return asio::ssl::error::unspecified_system_error;
  }
}

asio::awaitable<error_code> TlsSocket::wait(tcp::socket::wait_type type, bool& waited) {
  waited = true;
  co_return co_await waitReady(socket_, type, cancelled_);
}

asio::awaitable<error_code> TlsSocket::flushLocked(bool& waited) {
  if (out_.sent < out_.bytes.size()) {
    const asio::const_buffer rest = asio::buffer(out_.bytes.data() + out_.sent, out_.bytes.size() - out_.sent);
    if (error_code ec = co_await sendAll(socket_, rest, out_.sent, waited, cancelled_)) co_return ec;
  }
  out_.bytes.clear();  // the room stays for the next records
  out_.sent = 0;
  co_return error_code{};
}

asio::awaitable<error_code> TlsSocket::flush(bool& waited) {
  co_await sendLock_.lock();
  error_code ec = co_await flushLocked(waited);
  sendLock_.unlock();
  co_return ec;
}

asio::awaitable<error_code> TlsSocket::handshake() {
  bool waited = false;
  for (;;) {
    if (cancelled_) co_return asio::error::operation_aborted;
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_);
    error_code failed;
    const bool needInput = ret != 1 && SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ;
    if (ret != 1 && !needInput) failed = failure(ret);
    // What the handshake wrote goes out first, an alert before a failure too.
    error_code sendFailed = co_await flush(waited);
    if (failed) co_return failed;
    if (sendFailed) co_return sendFailed;
    if (ret == 1) co_return error_code{};
    if (auto ec = co_await wait(tcp::socket::wait_read, waited)) co_return ec;
  }
}

asio::awaitable<size_t> TlsSocket::readSome(asio::mutable_buffer buffer, error_code& ec, bool& waited) {
  ec = {};
  if (buffer.size() == 0) co_return 0;
  if (readError_) {
    ec = readError_;
    co_return 0;
  }
  auto* data = static_cast<char*>(buffer.data());
  size_t got = 0;
  for (;;) {
    if (cancelled_) {
      ec = asio::error::operation_aborted;
      break;
    }
    ERR_clear_error();
    size_t n = 0;
    const int ret = SSL_read_ex(ssl_, data + got, buffer.size() - got, &n);
    if (ret == 1) {
      got += n;
      // Records already read from the socket are taken in the same call.
      if (got < buffer.size() && SSL_has_pending(ssl_)) continue;
      break;
    }
    const bool needInput = SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ;
    error_code failed = needInput ? error_code{} : failure(ret);
    if (got > 0) {
      readError_ = failed;  // reported by the next read
      break;
    }
    if (failed) {
      ec = failed;
      break;
    }
    if ((ec = co_await sendWhatReadingMade(waited))) break;
    if ((ec = co_await wait(tcp::socket::wait_read, waited))) break;
  }
  if (!ec) ec = co_await sendWhatReadingMade(waited);
  co_return got;
}

// Reading may make records to send (a key update's answer). A writer that
// holds the send side sends them with its own; waiting for it here could
// wait for ever, as it may wait for the peer to read what this reads.
asio::awaitable<error_code> TlsSocket::sendWhatReadingMade(bool& waited) {
  if (out_.sent == out_.bytes.size() || !sendLock_.tryLock()) co_return error_code{};
  error_code ec = co_await flushLocked(waited);
  sendLock_.unlock();
  co_return ec;
}

asio::awaitable<size_t> TlsSocket::writeAll(std::span<asio::const_buffer> buffers, error_code& ec, bool& waited) {
  ec = {};
  if (cancelled_) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  co_await sendLock_.lock();
  // Each buffer counts as written once the last of its records has been sent.
  size_t written = 0;
  size_t counted = 0;  // buffers counted in `written`
  boost::container::small_vector<std::pair<uint64_t, size_t>, 16> ends;  // (records' end, size) of each buffer
  auto count = [&] {
    const uint64_t sentInAll = out_.appended - (out_.bytes.size() - out_.sent);
    for (; counted < ends.size() && ends[counted].first <= sentInAll; counted++) written += ends[counted].second;
  };
  for (const auto& b : buffers) {
    if (b.size() > 0) {
      ERR_clear_error();
      size_t n = 0;
      const int ret = SSL_write_ex(ssl_, b.data(), b.size(), &n);
      if (ret != 1) {
        ec = failure(ret);
        break;
      }
    }
    ends.emplace_back(out_.appended, b.size());
    if (out_.bytes.size() - out_.sent >= kMaxGathered) {
      if ((ec = co_await flushLocked(waited))) break;
      count();
    }
  }
  if (!ec) ec = co_await flushLocked(waited);
  count();
  sendLock_.unlock();
  co_return written;
}

}  // namespace cv
