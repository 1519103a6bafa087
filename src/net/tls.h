// TLS client settings shared by every outgoing connection: the system's
// trusted roots, host-name verification and SNI.
#pragma once

#include "base/error.h"

#include <boost/asio/ssl/context.hpp>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace cv {

// The process-wide client context (created on first use).
boost::asio::ssl::context& tlsClientContext();

// Makes `ctx` trust the system's roots. On POSIX systems those at OpenSSL's
// default paths, which SSL_CERT_FILE and SSL_CERT_DIR replace when set. On
// Windows the roots of the system's ROOT stores and the intermediates of
// its CA stores, of the user and of the machine, and besides them those
// that SSL_CERT_FILE and SSL_CERT_DIR name when set. Where the roots are
// missing, a handshake fails as an unknown authority.
// (tls_posix.cpp, tls_windows.cpp)
void trustSystemRoots(SSL_CTX* ctx);

// Sets the server name (SNI, unless `host` is an IP address) and the name or
// address the certificate must match.
boost::system::error_code prepareTlsClient(SSL* ssl, const std::string& host);

// Error kinds of failed TLS handshakes.
inline constexpr const char* kCertNameMismatch = "certificateNameMismatch";
inline constexpr const char* kCertUnknownAuthority = "certificateUnknownAuthority";
inline constexpr const char* kTlsRecordHeader = "tlsRecordHeaderError";

// Turns a failed TLS handshake into an error of one of the kinds above when
// it is one; otherwise a plain error carrying `ec`.
Error tlsHandshakeError(const boost::system::error_code& ec, SSL* ssl);

}  // namespace cv
