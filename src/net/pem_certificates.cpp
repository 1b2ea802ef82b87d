#include "net/pem_certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace brindlow::net {

PemCertificates::~PemCertificates() {
  for (X509* c : certs_) X509_free(c);
}

bool PemCertificates::AddPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  const std::size_t before = certs_.size();
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs_.push_back(c);
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as a PEM error
  return certs_.size() > before;
}

X509_STORE* PemCertificates::NewStore() const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  AddTo(store);
  return store;
}

void PemCertificates::AddTo(X509_STORE* store) const {
  for (X509* c : certs_) X509_STORE_add_cert(store, c);
  ERR_clear_error();  // a certificate already present is reported as an error
}

}  // namespace brindlow::net
