#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace cv {
namespace {

// The floor holds whatever the system's OpenSSL configuration says.
TEST(TlsClientContext, RefusesVersionsBelowTls12) {
  EXPECT_EQ(SSL_CTX_get_min_proto_version(tlsClientContext().native_handle()), TLS1_2_VERSION);
}

}  // namespace
}  // namespace cv
