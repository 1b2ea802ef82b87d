// What the connector tests share: a completed client configuration aimed at a
// loopback server, and the server-side stacks that mirror each transport.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "config/v1/common.h"
#include "net/conn.h"
#include "support/certs.h"
#include "support/temp_dir.h"

namespace brindlow::client::test {

struct Transport {
  Transport(std::string name, std::string protocol, bool tls = false, bool first_byte = false, bool mux = false,
            std::string proxy = {})
      : name(std::move(name)), protocol(std::move(protocol)), tls(tls), first_byte(first_byte), mux(mux),
        proxy(std::move(proxy)) {}

  std::string name;         // for test names
  std::string protocol;     // "tcp", "websocket", "wss"
  bool tls = false;         // transport.tls.enable
  bool first_byte = false;  // !transport.tls.disableCustomTLSFirstByte
  bool mux = false;         // transport.tcpMux
  std::string proxy;        // proxy type the connection passes through: "", "http", "socks5"
};

// Test parameters print as their name.
inline void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

// A server certificate for "brindlow.test" and the client configuration that trusts
// exactly it.
class TransportFixture {
 public:
  TransportFixture();

  // Completed settings for serverAddr 127.0.0.1:port with t's protocol, TLS and
  // multiplexing, and transport.proxyURL = proxy_url.
  config::v1::ClientCommonConfig Config(const Transport& t, std::uint16_t port, const std::string& proxy_url = "") const;

  // Builds the server side of t on an accepted connection.
  Awaitable<Result<net::ConnPtr>> ServerStack(const Transport& t, net::ConnPtr accepted);

  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }
  asio::ssl::context& server_tls() { return *server_tls_; }

 private:
  brindlow::test::TempDir dir_;
  std::string cert_file_, key_file_;
  std::shared_ptr<asio::ssl::context> server_tls_;
};

}  // namespace brindlow::client::test
