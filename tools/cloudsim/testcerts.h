// Throwaway certificates for TLS on loopback: a test certificate authority
// and a server certificate it signed. The simulator serves wss with them, and
// tests give them to TLS targets and to the gateway (through SSL_CERT_FILE).
#pragma once

#include "base/error.h"

#include <string>

namespace cvsim {

// Paths of a throwaway certificate authority and a server certificate for
// "localhost" and 127.0.0.1 (and ::1) that it signed.
struct TestCertificates {
  std::string caFile;     // CA certificate (PEM), for SSL_CERT_FILE
  std::string certFile;   // server certificate followed by the CA (PEM chain)
  std::string keyFile;    // server private key (PEM)
};

// Writes ca.pem, server.pem and server.key into `dir`.
cv::Error makeTestCertificates(const std::string& dir, TestCertificates& out);

}  // namespace cvsim
