#include "net/tls.h"

#include <windows.h>
#include <wincrypt.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace cv {

namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// A certificate that signed itself: OpenSSL trusts one in its store as a
// root, while the system trusts roots only from the ROOT store.
bool isSelfSigned(X509* x) { return (X509_get_extension_flags(x) & EXFLAG_SS) != 0; }

// Adds the certificates of one system store; of the CA store only the
// intermediates, which fill the chains of servers that leave them out, as
// the system's own verification does. OpenSSL does not take an
// intermediate as an anchor of trust: the chain must still end at a root.
void addStore(X509_STORE* trusted, DWORD location, const wchar_t* name, bool rootsToo) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name);
  if (!store) return;  // a store that is not there holds nothing to trust
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      if (rootsToo || !isSelfSigned(x)) X509_STORE_add_cert(trusted, x);  // one in several stores is taken once
      X509_free(x);
    }
  }
  CertCloseStore(store, 0);
}

}  // namespace

void trustSystemRoots(SSL_CTX* ctx) {
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
    addStore(trusted, location, L"ROOT", true);
    addStore(trusted, location, L"CA", false);
  }
  // OpenSSL's default paths lie in a folder of its build, so they count only
  // when named.
  if (isSet("SSL_CERT_FILE") || isSet("SSL_CERT_DIR")) SSL_CTX_set_default_verify_paths(ctx);
}

}  // namespace cv
