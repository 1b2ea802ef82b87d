// What the connector tests share: a completed client configuration aimed at a
// loopback server, and the server-side stacks that mirror each transport.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "config/v1/common.h"
#include "net/conn.h"
#include "support/certs.h"
#include "support/temp_dir.h"

namespace brindlow::client::test {

struct Transport {
  std::string name;      // for test names
  std::string protocol;  // "tcp", "websocket", "wss"
  bool tls = false;      // transport.tls.enable
  bool first_byte = false;  // !transport.tls.disableCustomTLSFirstByte
};

// A server certificate for "brindlow.test" and the client configuration that trusts
// exactly it.
class TransportFixture {
 public:
  TransportFixture();

  // Completed settings for serverAddr 127.0.0.1:port, multiplexing off, no proxy.
  config::v1::ClientCommonConfig Config(const Transport& t, std::uint16_t port) const;

  // Builds the server side of t on an accepted connection.
  Awaitable<Result<net::ConnPtr>> ServerStack(const Transport& t, net::ConnPtr accepted);

  const std::string& cert_file() const { return cert_file_; }
  asio::ssl::context& server_tls() { return *server_tls_; }

 private:
  brindlow::test::TempDir dir_;
  std::string cert_file_, key_file_;
  std::shared_ptr<asio::ssl::context> server_tls_;
};

}  // namespace brindlow::client::test
