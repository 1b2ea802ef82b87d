// The platform's own certificate authority and the server certificate it signs,
// made once in the state folder so clients can trust one stable CA file.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace brindlow::platform {

struct PemPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA (P-256, 10 years) named `common_name`.
Result<PemPair> GenerateCA(const std::string& common_name);

// A server certificate (P-256, 2 years) signed by `ca` for these DNS names and IP
// addresses (either may be empty, not both).
Result<PemPair> IssueServerCertificate(const PemPair& ca, const std::vector<std::string>& dns_names,
                                       const std::vector<std::string>& ip_addresses);

}  // namespace brindlow::platform
