// Certificates read from PEM text, for handing to an OpenSSL certificate store: either
// a store of exactly these (a private CA) or added beside the system roots.
#pragma once

#include <openssl/x509.h>

#include <string_view>
#include <vector>

namespace brindlow::net {

class PemCertificates {
 public:
  PemCertificates() = default;
  PemCertificates(const PemCertificates&) = delete;
  PemCertificates& operator=(const PemCertificates&) = delete;
  ~PemCertificates();

  // Adds every certificate found in the PEM text; false when none was.
  bool AddPEM(std::string_view pem);
  // A new store holding exactly these certificates (nullptr when OpenSSL fails).
  X509_STORE* NewStore() const;
  // Adds the certificates to a store that already holds others (the system roots).
  void AddTo(X509_STORE* store) const;

 private:
  std::vector<X509*> certs_;
};

}  // namespace brindlow::net
