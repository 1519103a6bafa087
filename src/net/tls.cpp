#include "net/tls.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace cv {

namespace ssl = boost::asio::ssl;

ssl::context& tlsClientContext() {
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    trustSystemRoots(c->native_handle());
    c->set_verify_mode(ssl::verify_peer);
    // Stated here rather than left to the system's OpenSSL configuration.
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return *ctx;
}

boost::system::error_code prepareTlsClient(SSL* ssl, const std::string& host) {
  // Serves as a test rather than a failure: a host such as "localhost" does not parse as an
  // address, sets this and takes the host-name path below.
  boost::system::error_code notAnAddress;
  boost::asio::ip::make_address(host, notAnAddress);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!notAnAddress) {
    // An IP address: no SNI; the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
    }
    return {};
  }
  // Not an IP address: a host name, sent as SNI and checked against the certificate.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
  }
  // A certificate for "*.example.com" can still match, but one for "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

Error tlsHandshakeError(const boost::system::error_code& ec, SSL* ssl) {
  long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  // The verification result counts only when TLS itself failed; a reset connection, say, keeps its
  // own error.
  if (ec.category() == boost::asio::error::get_ssl_category() && verify != X509_V_OK) {
    std::string text = fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    switch (verify) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return Error::ofKind(kCertNameMismatch, text, Error::fromCode(ec));
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_CERT_UNTRUSTED:
        return Error::ofKind(kCertUnknownAuthority, text, Error::fromCode(ec));
      default:
        // Other verification failures, such as an expired certificate, keep the explanatory text
        // but get no kind here.
        return Error::wrap(text, Error::fromCode(ec));
    }
  }
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    // The code was narrowed to int when it was stored; the cast back lets OpenSSL's macro extract
    // the reason.
    int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_UNKNOWN_PROTOCOL ||
        reason == SSL_R_PACKET_LENGTH_TOO_LONG || reason == SSL_R_RECORD_LENGTH_MISMATCH ||
        reason == SSL_R_HTTP_REQUEST || reason == SSL_R_HTTPS_PROXY_REQUEST) {
      return Error::ofKind(kTlsRecordHeader, "tls: first record does not look like a TLS handshake",
                           Error::fromCode(ec));
    }
  }
  return Error::fromCode(ec);
}

}  // namespace cv
