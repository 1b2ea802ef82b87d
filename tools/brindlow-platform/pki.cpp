/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and returns them as PEM text; nothing is
 * written to disk here. GenerateCA and IssueServerCertificate both start from NewCertificate,
 * which fills serial, validity, key and subject. They then set the issuer, add extensions, sign,
 * and pass the result through ToPem. Signing has to come last, because the signature covers all
 * the other fields.
 */
#include "pki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

namespace brindlow::platform {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr long kDay = 86400;

// The memory belongs to the BIO, so the bytes are copied out before the BIO is freed.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The null cipher writes the key unencrypted, so loading it needs no passphrase. Either both texts
// are returned or an error.
Result<PemPair> ToPem(X509* cert, EVP_PKEY* key) {
  BioPtr cb(BIO_new(BIO_s_mem()), BIO_free), kb(BIO_new(BIO_s_mem()), BIO_free);
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error::New("certificate could not be written as PEM");
  }
  return PemPair{Drain(cb.get()), Drain(kb.get())};
}

// A random positive 128-bit serial, so two generated certificates never share one.
bool SetRandomSerial(X509* cert) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  // With the top bit clear, 0xff becoming 0x7f for example, the number fits 16 bytes in DER;
  // otherwise a zero byte would be put in front to keep it positive.
  raw[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(raw, sizeof raw, nullptr), BN_free);
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// The context supplies the certificates that values such as "hash" and "keyid" are computed from,
// so the subject's public key must be set before this is called.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// Leaves the issuer, the extensions and the signature to the caller.
Result<CertPtr> NewCertificate(EVP_PKEY* key, const std::string& common_name, long days) {
  CertPtr cert(X509_new(), X509_free);
  // Version numbers count from zero: 2 means X.509 v3, the version that carries extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get())) {
    return Error::New("certificate could not be created");
  }
  // An hour back, so a client whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("brindlow-platform"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

}  // namespace

Result<PemPair> GenerateCA(const std::string& common_name) {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Error::New("CA key could not be generated");
  auto cert = NewCertificate(key.get(), common_name, 3650);
  if (!cert) return cert.error();
  X509* c = cert->get();
  // Issuer and subject are the same name, which makes the certificate self-issued.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  // pathlen:0 lets this CA sign server certificates but no further CA. The subject key identifier
  // is what server certificates later refer to as their authority key.
  if (!AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(c, c, NID_subject_key_identifier, "hash") || X509_sign(c, key.get(), EVP_sha256()) == 0) {
    return Error::New("CA certificate could not be signed");
  }
  return ToPem(c, key.get());
}

Result<PemPair> IssueServerCertificate(const PemPair& ca, const std::vector<std::string>& dns_names,
                                       const std::vector<std::string>& ip_addresses) {
  if (dns_names.empty() && ip_addresses.empty()) return Error::New("a server certificate needs at least one name");
  BioPtr cb(BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size())), BIO_free);
  BioPtr kb(BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())), BIO_free);
  CertPtr ca_cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  KeyPtr ca_key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!ca_cert || !ca_key) return Error::New("CA certificate or key could not be read");

  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Error::New("server key could not be generated");
  // The common name is the first DNS name, or the first address when there is none; the check
  // above ensures that one exists.
  auto cert = NewCertificate(key.get(), dns_names.empty() ? ip_addresses.front() : dns_names.front(), 730);
  if (!cert) return cert.error();
  X509* c = cert->get();
  X509_set_issuer_name(c, X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  // The CA is passed as issuer so that "keyid:always" can copy its subject key identifier; a CA
  // without one makes this step fail.
  if (!AddExtension(c, ca_cert.get(), NID_subject_alt_name, san) ||
      !AddExtension(c, ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(c, ca_cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(c, ca_cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(c, ca_cert.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(c, ca_key.get(), EVP_sha256()) == 0) {
    return Error::New("server certificate could not be signed");
  }
  // The pair holds the server's own key. The CA key is used for signing and freed on return.
  return ToPem(c, key.get());
}

}  // namespace brindlow::platform
