// TLS as a Conn layer over any Conn. OpenSSL runs over an in-memory BIO pair and this
// layer moves the records to and from the next layer itself, so it can send
// close_notify as a half-close, put a gathered write out in one inner write and run a
// relay without allocating per chunk.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net {

class TlsConn final : public Conn {
 public:
  // The context must outlive the connection; it gives certificates and trust. A
  // client always verifies the peer.
  TlsConn(ConnPtr inner, asio::ssl::context& ctx);
  ~TlsConn() override;

  // Client side: sets SNI and checks the peer certificate against server_name.
  Awaitable<Error> ClientHandshake(const std::string& server_name);
  Awaitable<Error> ServerHandshake();
  // Server side, after the handshake: the name the client asked for (SNI); "" when none.
  std::string ServerName() const;
  // After the handshake: the application protocol agreed by ALPN; "" when none.
  std::string NegotiatedProtocol() const;

  executor_type get_executor() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;

  struct State;

 protected:
  void DoRead(MutableBuffers b, IoHandler h) override;
  void DoWrite(ConstBuffers b, IoHandler h) override;
  void DoClose() override;
  void DoCloseWrite() override;
  void DoShutdown(ShutdownHandler h) override;

 private:
  Awaitable<Error> Handshake();
  // Shared with the inner operations in flight, which may outlive the TlsConn.
  std::shared_ptr<State> state_;
};

}  // namespace brindlow::net
