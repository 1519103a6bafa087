#include "net/tls.h"

#include <windows.h>
#include <wincrypt.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace cv {

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Adds the certificates of one system store. The CA store's intermediates
// fill the chains of servers that leave them out, as the system's own
// verification does; they are no anchors of trust: a chain must still end
// at a root that is trusted.
void addStore(X509_STORE* trusted, DWORD location, const wchar_t* name) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name);
  if (!store) return;  // a store that is not there holds nothing to trust
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(trusted, x);  // a certificate in several stores is taken once
      X509_free(x);
    }
  }
  CertCloseStore(store, 0);
}

}  // namespace

void trustSystemRoots(SSL_CTX* ctx) {
  // As on Linux, where they replace the system's roots.
  if (isSet("SSL_CERT_FILE") || isSet("SSL_CERT_DIR")) {
    SSL_CTX_set_default_verify_paths(ctx);
    return;
  }
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
    addStore(trusted, location, L"ROOT");
    addStore(trusted, location, L"CA");
  }
}

}  // namespace cv
