// Throw-away certificates for TLS tests.
#pragma once

#include <string>
#include <vector>

namespace brindlow::test {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed P-256 certificate for the given DNS names (the first is the CN).
CertPair SelfSigned(const std::vector<std::string>& dns_names);

}  // namespace brindlow::test
