// TLS settings of the QUIC transport, on GnuTLS (the crypto backend of Debian's
// ngtcp2). They follow the TLS rules of the TCP transport: the server certificate is
// always verified for the server name, a CA file replaces the system roots, a client
// certificate is sent when one is configured, and the application protocol is "ryx".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::net::quic {

// The one application protocol both ends offer and require.
inline constexpr std::string_view kAlpn = "ryx";

class Credentials;  // GnuTLS certificate credentials (tls_session.h)

struct ClientTls {
  std::shared_ptr<Credentials> credentials;
  // The name the server certificate must carry (a DNS name or an IP address); sent as
  // SNI unless it is an IP address.
  std::string server_name;
};

struct ServerTls {
  std::shared_ptr<Credentials> credentials;
  bool require_client_certificate = false;
};

// cert_file and key_file (both or neither) give the client certificate. A non-empty
// ca_file holds the only trusted roots; without it the system roots apply.
Result<ClientTls> NewClientTls(const std::string& cert_file, const std::string& key_file, const std::string& ca_file,
                               const std::string& server_name);

// With cert_file and key_file, serves that pair; without, a fresh self-signed RSA-2048
// certificate. A non-empty ca_file makes client certificates required and verified
// against it.
Result<ServerTls> NewServerTls(const std::string& cert_file, const std::string& key_file, const std::string& ca_file);

}  // namespace brindlow::net::quic
