/*
 * Builds a small two-level certificate chain in memory with OpenSSL and writes it out as PEM
 * files. The CA is made first because the server certificate takes its issuer name, key identifier
 * and signature from it. Both go through one builder that fills in the fields, adds the extensions
 * and signs last. Keys and certificates are held by smart pointers, so an early return on failure
 * frees them, and failures come back as an error that includes OpenSSL's own message.
 */
#include "cloudsim/testcerts.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace cvsim {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Reports the oldest queued error and clears the rest, so a later failure does not pick up a stale
// one.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A certificate for `key` named `cn`, signed by `issuerKey` (self-signed when
// `issuer` is null), with the given extensions.
CertPtr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                 std::initializer_list<std::pair<int, const char*>> extensions) {
  CertPtr x(X509_new());
  unsigned char serial[16];
  if (!x || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // For example 0xC3 becomes 0x43. With the top bit clear, DER needs no extra leading zero byte
  // and the serial stays within 16 bytes.
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the serial number that the certificate owns, so only the temporary bn needs
  // freeing, and BN_free accepts null.
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Version value 2 means X.509 v3, which extensions require. Validity runs from one hour ago,
  // tolerating a slightly slow clock, to 30 * 24 * 3600 = 2592000 seconds from now.
  ok = ok && X509_set_version(x.get(), 2) && X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) &&
       X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600) && X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  ok = ok && X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (!ok) return nullptr;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Lets extension values refer to the certificates: "hash" is computed from the subject's public
  // key and "keyid:always" reads the issuer's key identifier. The public key must therefore be set
  // already, and the CA must carry a subject key identifier.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ok = ext && X509_add_ext(x.get(), ext, -1);
    // X509_add_ext stores a copy, so the extension is freed on success as well; null is accepted
    // here too.
    X509_EXTENSION_free(ext);
    if (!ok) return nullptr;
  }
  // Signing comes last because the signature covers every field and extension set above. Pass
  // issuer and issuerKey together, or the issuer name will not match the signing key.
  if (!X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256())) return nullptr;
  return x;
}

// Writes the certificates in the given order, then the key, unencrypted, if there is one. After
// the first failure the remaining writes are skipped, but the BIO is still freed.
bool writePem(const std::string& path, const std::vector<X509*>& certs, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (!bio) return false;
  bool ok = true;
  for (X509* c : certs) ok = ok && PEM_write_bio_X509(bio, c);
  if (key) ok = ok && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(bio);
  return ok;
}

}  // namespace

// The directory must already exist, as nothing here creates it. The paths in `out` are set before
// the files are written, so they can be filled in even when an error is returned.
cv::Error makeTestCertificates(const std::string& dir, TestCertificates& out) {
  auto fail = [](const std::string& what) {
    return cv::Error::make(fmt::format("cannot create the test certificates: {}: {}", what, opensslError()));
  };
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return fail("key generation");
  CertPtr ca = makeCert(caKey.get(), "corvellan-cloudsim test CA", nullptr, nullptr,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
  if (!ca) return fail("CA certificate");
  CertPtr leaf = makeCert(key.get(), "localhost", ca.get(), caKey.get(),
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                           {NID_subject_key_identifier, "hash"},
                           {NID_authority_key_identifier, "keyid:always"}});
  if (!leaf) return fail("server certificate");

  std::filesystem::path base(dir);
  out.caFile = (base / "ca.pem").string();
  out.certFile = (base / "server.pem").string();
  out.keyFile = (base / "server.key").string();
  if (!writePem(out.caFile, {ca.get()}, nullptr)) return fail(out.caFile);
  // The server certificate goes first, since TLS chain loading takes the first entry as the
  // server's own.
  if (!writePem(out.certFile, {leaf.get(), ca.get()}, nullptr)) return fail(out.certFile);
  // The key file is made private before the key goes into it.
  std::ofstream(out.keyFile).close();
  std::error_code ec;
  // Replaces the mode with owner read and write, whatever the umask gave. Opening the existing
  // file again with "w" truncates it but keeps this mode.
  std::filesystem::permissions(out.keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec || !writePem(out.keyFile, {}, key.get())) return fail(out.keyFile);
  return {};
}

}  // namespace cvsim
