#include "net/tls.h"

#include <openssl/ssl.h>

namespace cv {

void trustSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace cv
