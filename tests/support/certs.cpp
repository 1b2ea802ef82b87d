/*
 * Makes an in-memory self-signed certificate and its private key as PEM text: a fresh P-256 key is
 * generated, the certificate is filled in and signed with that same key, and both are written to
 * memory buffers and copied out as strings.
 */
#include "support/certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace brindlow::test {

namespace {
// The pointer refers to the buffer inside the BIO, so the bytes are copied out before the caller
// frees it.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}
}  // namespace

CertPair SelfSigned(const std::vector<std::string>& dns_names) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("key generation failed");
  std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
  // X.509 stores the version less one, so 2 means v3, which the extensions below need.
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400);
  X509_set_pubkey(x509.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dns_names.at(0).c_str()), -1, -1, 0);
  X509_set_issuer_name(x509.get(), name);
  std::string san;
  // Names a and b give "DNS:a,DNS:b".
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x509.get(), x509.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, std::string("CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x509.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions set above, so signing comes last.
  if (X509_sign(x509.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");

  CertPair out;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free), kb(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cb.get(), x509.get());
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.cert_pem = Drain(cb.get());
  out.key_pem = Drain(kb.get());
  return out;
}

}  // namespace brindlow::test
