// A QUIC server and client on loopback with throw-away certificates, for the QUIC tests.
#pragma once

#include <memory>
#include <string>

#include "net/quic/connection.h"
#include "net/quic/listener.h"
#include "support/certs.h"
#include "support/temp_dir.h"

namespace brindlow::net::quic::test {

// A CA-signed-looking self-signed certificate for "localhost" in files, plus a second
// unrelated one.
struct CertFiles {
  brindlow::test::TempDir dir;
  std::string cert, key;              // "localhost", also usable as a CA
  std::string other_cert, other_key;  // "localhost" too, but not trusted by anyone
  CertFiles();
};

// A client connection and the server's end of it.
struct Link {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Connection> client, server;
};

// Listens on 127.0.0.1 with `server` settings and dials it with `client` settings,
// trusting the server's certificate for "localhost".
Awaitable<std::shared_ptr<Link>> MakeLink(const CertFiles& certs, Settings client = {}, Settings server = {});

// Opens a stream from `from` and accepts it on `to`: one byte crosses so the peer learns
// of it, and is read there.
Awaitable<std::pair<ConnPtr, ConnPtr>> StreamPair(Connection& from, Connection& to);

}  // namespace brindlow::net::quic::test
