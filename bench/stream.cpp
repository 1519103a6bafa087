/*
 * Gives the benchmark one socket type that carries bytes either as they are or through TLS 1.3,
 * and makes the test certificates and contexts that TLS needs. Incoming TLS data is read straight
 * from the socket, but outgoing records are first collected in a string, which flush() sends as
 * far as the socket accepts it. Handshake, reads and writes therefore each try to flush, and
 * pending() tells whether bytes are still waiting. makeCertificates() has to run before
 * serverContext() and clientContext(), which load the files it writes.
 */
#include "stream.h"

#include "common.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

// Room for 256 KiB of records and the header of one more.
constexpr size_t kBulkReadBuffer = kChunk + 16384 + 512;

// A BIO that appends what OpenSSL writes to a string: the stream sends it
// on its own terms.
int outWrite(BIO* b, const char* data, size_t n, size_t* written) {
  // The BIO's data pointer is the `out` string of the stream's Tls, set in the constructor.
  static_cast<std::string*>(BIO_get_data(b))->append(data, n);
  *written = n;
  // Everything is accepted at once, so OpenSSL never sees a full socket on the write side; that is
  // left to flush().
  return 1;
}

// OpenSSL flushes its output BIO during the handshake and needs a success there. Other controls
// are answered with 0, meaning not supported.
long outCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int outCreate(BIO* b) {
  // OpenSSL refuses to use a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// The method table is built on first use and shared by all streams; initialising a function-local
// static is thread-safe.
BIO_METHOD* outMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cvbench output");
    BIO_meth_set_write_ex(x, outWrite);
    BIO_meth_set_ctrl(x, outCtrl);
    BIO_meth_set_create(x, outCreate);
    return x;
  }();
  return m;
}

bool blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// Sees the header of every record; counts the received ones.
void onRecord(int writing, int, int type, const void* buf, size_t len, SSL*, void* arg);


}  // namespace

// Lives on the heap because the output BIO and the record callback keep pointers into it; moving a
// Stream then leaves those pointers valid.
struct Stream::Tls {
  SSL* ssl = nullptr;
  uint64_t recordsIn = 0;
  // Sum of the lengths in the record headers, so it includes the encryption overhead and is larger
  // than the payload.
  uint64_t bytesIn = 0;
  std::string out;  // encrypted bytes not yet sent
  // How much of `out` has been sent. The string is cleared only once all of it is gone, which
  // avoids shifting the rest after each partial send.
  size_t outPos = 0;
  bool done = false;
  ~Tls() {
    // Also frees both BIOs. The destructor body runs before the members are destroyed, so `out`
    // still exists while OpenSSL cleans up.
    if (ssl) SSL_free(ssl);
  }
};

Stream::Stream() = default;
Stream::Stream(int fd) : fd_(fd) {}

Stream::Stream(int fd, SSL_CTX* ctx, bool server) : fd_(fd), tls_(new Tls) {
  tls_->ssl = SSL_new(ctx);
  if (!tls_->ssl) die("SSL_new");
  // BIO_NOCLOSE leaves the descriptor to the Stream, which closes it in close(); otherwise it
  // would be closed twice.
  BIO* in = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* out = BIO_new(outMethod());
  BIO_set_data(out, &tls_->out);
  SSL_set_bio(tls_->ssl, in, out);
  SSL_set_msg_callback(tls_->ssl, onRecord);
  SSL_set_msg_callback_arg(tls_->ssl, tls_.get());
  if (server) {
    SSL_set_accept_state(tls_->ssl);
  } else {
    SSL_set_connect_state(tls_->ssl);
    // The server certificate must be valid for this address; makeCertificates() puts it into the
    // subjectAltName.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_->ssl), "127.0.0.1");
  }
}

// The source gives up its descriptor, so its destructor finds -1 and closes nothing.
Stream::Stream(Stream&& o) noexcept : fd_(o.fd_), tls_(std::move(o.tls_)) { o.fd_ = -1; }

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    tls_ = std::move(o.tls_);
    o.fd_ = -1;
  }
  return *this;
}

Stream::~Stream() { close(); }

// Takes one step: 1 when complete or when there is no TLS, 0 when it has to wait for the socket,
// -1 on failure.
int Stream::handshake() {
  if (!tls_ || tls_->done) return 1;
  int r = SSL_do_handshake(tls_->ssl);
  // The error is read before flush(), whose send() may change errno, which SSL_get_error can
  // depend on.
  int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, r);
  // Runs even after a failed step, so that an alert queued by OpenSSL still goes out to the peer.
  if (flush() < 0) return -1;
  if (r == 1) {
    tls_->done = true;
    return 1;
  }
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
  ERR_clear_error();
  return -1;
}

bool Stream::handshakeNow(double seconds) {
  if (!tls_) return true;
  bool wasBlocking = blocking(fd_);
  // On a blocking descriptor a silent peer could hold the handshake past the deadline. The earlier
  // mode is restored at the end.
  setBlocking(false);
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool ok = false;
  for (;;) {
    int h = handshake();
    if (h < 0) break;
    if (h == 1 && !pending()) {
      ok = true;
      break;
    }
    // Each wait gets only the time left, so many short steps cannot stretch the total beyond
    // `seconds`.
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (ms <= 0 || !waitFor(static_cast<short>(POLLIN | (pending() ? POLLOUT : 0)), ms)) break;
  }
  setBlocking(wasBlocking);
  return ok;
}

namespace {

void onRecord(int writing, int, int type, const void* buf, size_t len, SSL*, void* arg) {
  if (writing || type != SSL3_RT_HEADER || len != 5) return;
  auto* h = static_cast<const unsigned char*>(buf);
  auto* tls = static_cast<Stream::Tls*>(arg);
  tls->recordsIn++;
  // The last two bytes of the five-byte header are the record length, high byte first: 0x40 0x11
  // is 16401.
  tls->bytesIn += (static_cast<uint64_t>(h[3]) << 8) | h[4];
}

}  // namespace

std::pair<uint64_t, uint64_t> Stream::recordsReceived() const {
  if (!tls_) return {0, 0};
  return {tls_->recordsIn, tls_->bytesIn};
}

// Call it after the handshake; before that no cipher has been agreed.
std::string Stream::negotiated() const {
  if (!tls_) return "plain";
  return std::string(SSL_get_version(tls_->ssl)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(tls_->ssl));
}

// Returns the number of bytes read, 0 at the end of the stream, -1 when nothing can be read now
// and -2 on an error, the same for plain and TLS streams.
ssize_t Stream::readSome(char* buf, size_t n) {
  if (!tls_) {
    for (;;) {
      ssize_t r = recv(fd_, buf, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      return errno == EAGAIN ? -1 : -2;
    }
  }
  // Output queued by an earlier step goes first: the peer may wait for it.
  if (pending()) {
    if (blocking(fd_)) {
      while (flush() == 0) waitFor(POLLOUT, 1000);
    } else if (flush() < 0) {
      return -2;
    }
  }
  size_t got = 0;
  int r = SSL_read_ex(tls_->ssl, buf, n, &got);
  if (r == 1) {
    // A read can make OpenSSL produce output of its own, such as the answer to a key update, which
    // is sent without waiting for the next write.
    if (!tls_->out.empty() && flush() < 0) return -2;
    return static_cast<ssize_t>(got);
  }
  int err = SSL_get_error(tls_->ssl, r);
  if (!tls_->out.empty()) flush();
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    // Sets errno as a plain socket would, since OpenSSL does not promise any value here.
    errno = EAGAIN;
    return -1;
  }
  ERR_clear_error();
  // Zero return means the peer closed the stream. Since context() ignores an unexpected EOF, a
  // bare TCP close ends here too.
  return err == SSL_ERROR_ZERO_RETURN ? 0 : -2;
}

// Bytes already taken into OpenSSL do not wake poll(), so a caller has to ask this before it waits
// on the descriptor.
bool Stream::buffered() const { return tls_ && SSL_has_pending(tls_->ssl); }

bool Stream::writeAll(const char* p, size_t n) {
  if (!tls_) {
    while (n > 0) {
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) {
        waitFor(POLLOUT, 1000);
        continue;
      }
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  size_t written = 0;
  // One call encrypts all of the data, since the output BIO takes any amount; sending it is the
  // loop's work. Empty input skips the call but still flushes older output.
  if (n > 0 && SSL_write_ex(tls_->ssl, p, n, &written) != 1) {
    ERR_clear_error();
    return false;
  }
  for (;;) {
    int f = flush();
    if (f != 0) return f == 1;
    waitFor(POLLOUT, 1000);
  }
}

// Never waits: returns 0 when the socket is full and -1 on an error.
ssize_t Stream::writeSome(const char* p, size_t n) {
  if (!tls_) {
    ssize_t w = send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return w < 0 ? -1 : w;
  }
  // Older output must be gone before more is encrypted, which keeps the queue from growing beyond
  // the data of one call.
  int f = flush();
  if (f <= 0) return f;
  size_t written = 0;
  if (SSL_write_ex(tls_->ssl, p, n, &written) != 1) {
    ERR_clear_error();
    return -1;
  }
  // Reports all n bytes as taken even if some still wait in `out`, so the caller must not send
  // them again. If the socket accepts 20000 bytes of a 65536 byte write, the result is 65536 and
  // the rest needs a later flush().
  return flush() < 0 ? -1 : static_cast<ssize_t>(n);
}

// Returns 1 when nothing is left, 0 when the socket is full and -1 on an error; it does not wait,
// even on a blocking descriptor.
int Stream::flush() {
  if (!tls_) return 1;
  std::string& out = tls_->out;
  while (tls_->outPos < out.size()) {
    ssize_t w = send(fd_, out.data() + tls_->outPos, out.size() - tls_->outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return 0;
    if (w <= 0) return -1;
    tls_->outPos += static_cast<size_t>(w);
  }
  out.clear();
  tls_->outPos = 0;
  return 1;
}

bool Stream::pending() const { return tls_ && tls_->outPos < tls_->out.size(); }

void Stream::setBlocking(bool on) { setNonBlocking(fd_, !on); }

void Stream::bulk() {
  if (!tls_) return;
  // The read buffer is made anew, at this size, once it is next empty.
  SSL_set_default_read_buffer_len(tls_->ssl, kBulkReadBuffer);
}

void Stream::close() {
  if (fd_ < 0) return;
  // A close_notify is only sent after a completed handshake. flush() gets a single try, so closing
  // does not wait for a slow peer.
  if (tls_ && tls_->done) {
    SSL_shutdown(tls_->ssl);
    flush();
    ERR_clear_error();
  }
  tls_.reset();
  ::close(fd_);
  // Marks the stream as closed, which makes a second close() and the destructor harmless.
  fd_ = -1;
}

// False on a timeout and also when poll() fails or is interrupted; callers that must go on simply
// loop.
bool Stream::waitFor(short events, int ms) {
  pollfd p{fd_, events, 0};
  return poll(&p, 1, ms) > 0;
}

// ---------------------------------------------------------------- certificates and contexts

bool makeCertificates(const std::string& dir, TlsFiles& out) {
  out.ca = dir + "/ca.pem";
  out.cert = dir + "/server.pem";
  out.key = dir + "/server.key";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir + "/server.ext") << "basicConstraints=critical,CA:FALSE\n"
                                        "keyUsage=critical,digitalSignature\n"
                                        "extendedKeyUsage=serverAuth\n"
                                        "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  const std::string log = dir + "/openssl.log";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       dir + "/ca.key", "-out", out.ca, "-days", "2", "-subj", "/CN=cvbench test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", out.key, "-out",
       dir + "/server.csr", "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", out.ca, "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", dir + "/server.ext", "-out", dir + "/leaf.pem"},
  };
  // The steps build on each other: a self-signed CA, then the server key and its request, then the
  // certificate signed by that CA. The first failure ends the run, and the tools' output is in the
  // log.
  for (const auto& argv : steps) {
    int status = 0;
    int pid = spawn(argv, -1, -1, log);
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    forgetChild(pid);
  }
  std::ifstream leaf(dir + "/leaf.pem"), ca(out.ca);
  std::ofstream chain(out.cert);
  // The server's own certificate has to come first, followed by its issuer: the order
  // SSL_CTX_use_certificate_chain_file expects.
  chain << leaf.rdbuf() << ca.rdbuf();
  return static_cast<bool>(chain);
}

namespace {

SSL_CTX* context(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_ciphersuites(ctx, kCipherSuite) != 1) {
    die("TLS context");
  }
  // A peer that closes without close_notify has ended the stream all the same.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Buffers go back while a connection is idle: thousands of set-up probes stay small.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Lets one read from the socket fetch more than a single record, so whole records can wait
  // inside OpenSSL; buffered() reports them.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

}  // namespace

SSL_CTX* serverContext(const TlsFiles& files) {
  SSL_CTX* ctx = context(true);
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    die("server certificate");
  }
  // With neither tickets nor a session cache no connection can resume an earlier one, so each
  // set-up pays for a full handshake.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

SSL_CTX* clientContext(const TlsFiles& files) {
  SSL_CTX* ctx = context(false);
  if (SSL_CTX_load_verify_locations(ctx, files.ca.c_str(), nullptr) != 1) die("CA file");
  // The handshake fails unless the server's certificate chains to the test CA loaded above.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace bench
