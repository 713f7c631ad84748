// Test certificates made with OpenSSL: a fresh CA and a server certificate it
// signs, for loopback names and addresses.
#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "support/ai_service/stand_in_service.h"
#include "utils/text.h"

namespace kelvora::testing {
namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

utils::Status addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return utils::Fail("cannot add extension " + value);
  return {};
}

utils::Result<Owned<X509>> newCert(EVP_PKEY* key, const std::string& commonName, long days) {
  Owned<X509> cert(X509_new());
  if (!cert) return utils::Fail("X509_new failed");
  X509_set_version(cert.get(), 2);
  Owned<BIGNUM> serial(BN_new());
  BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kelvora test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

utils::Status writePEM(const std::string& path, mode_t mode, const std::function<bool(FILE*)>& write) {
  Owned<FILE> f(std::fopen(path.c_str(), "we"));
  if (!f) return utils::Fail(utils::SysErrorText("open", path, errno));
  ::chmod(path.c_str(), mode);
  if (!write(f.get())) return utils::Fail("write " + path + ": PEM encoding failed");
  if (std::fflush(f.get()) != 0) return utils::Fail(utils::SysErrorText("write", path, errno));
  return {};
}

}  // namespace

utils::Status MakeCerts(const std::string& dir, const std::vector<std::string>& names) {
  if (names.empty()) return utils::Fail("a server certificate needs at least one name");
  Owned<EVP_PKEY> caKey(EVP_EC_gen("P-256"));
  Owned<EVP_PKEY> serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return utils::Fail("key generation failed");

  auto ca = newCert(caKey.get(), "Kelvora test CA", 3650);
  if (!ca) return std::unexpected(ca.error());
  X509_set_issuer_name(ca->get(), X509_get_subject_name(ca->get()));
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto st = addExtension(ca->get(), ca->get(), nid, value); !st) return st;
  }
  if (X509_sign(ca->get(), caKey.get(), EVP_sha256()) == 0) return utils::Fail("signing the CA failed");

  auto server = newCert(serverKey.get(), names.front(), 825);
  if (!server) return std::unexpected(server.error());
  X509_set_issuer_name(server->get(), X509_get_subject_name(ca->get()));
  std::string san;
  for (const std::string& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")},
                            std::pair{NID_subject_alt_name, san},
                            std::pair{NID_subject_key_identifier, std::string("hash")},
                            std::pair{NID_authority_key_identifier, std::string("keyid:always")}}) {
    if (auto st = addExtension(server->get(), ca->get(), nid, value); !st) return st;
  }
  if (X509_sign(server->get(), caKey.get(), EVP_sha256()) == 0) return utils::Fail("signing the server certificate failed");

  if (auto st = writePEM(dir + "/ca.pem", 0644, [&](FILE* f) { return PEM_write_X509(f, ca->get()) == 1; }); !st)
    return st;
  if (auto st = writePEM(dir + "/server.pem", 0644, [&](FILE* f) { return PEM_write_X509(f, server->get()) == 1; }); !st)
    return st;
  return writePEM(dir + "/server.key", 0600, [&](FILE* f) {
    return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

}  // namespace kelvora::testing
