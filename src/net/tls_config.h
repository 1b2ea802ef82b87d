// TLS settings for the connection to the server and for local TLS servers. The
// server certificate is always verified; no setting turns that off.
#pragma once

#include <memory>
#include <string>

#include "base/asio.h"
#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace brindlow::net {

struct ClientTLSConfig {
  std::shared_ptr<asio::ssl::context> context;
  // The name the server certificate must carry; also sent as SNI unless it is an IP.
  std::string server_name;
};

// cert_file and key_file (both or neither) give the client certificate. A non-empty
// ca_file holds the only trusted roots; without it the system roots apply.
Result<ClientTLSConfig> NewClientTLSConfig(const std::string& cert_file, const std::string& key_file,
                                           const std::string& ca_file, const std::string& server_name);

// With cert_file and key_file, serves that pair; without, a fresh self-signed RSA-2048
// certificate. A non-empty ca_file makes client certificates required and verified
// against it.
Result<std::shared_ptr<asio::ssl::context>> NewServerTLSConfig(const std::string& cert_file,
                                                               const std::string& key_file,
                                                               const std::string& ca_file);

}  // namespace brindlow::net
