// TLS as a Conn layer over any Conn.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/buffer_pool.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/conn_stream.h"

namespace brindlow::net {

class TlsConn final : public Conn {
 public:
  // The context must outlive the connection.
  TlsConn(ConnPtr inner, asio::ssl::context& ctx);
  ~TlsConn() override;

  // Client side: sets SNI and checks the peer certificate against server_name.
  Awaitable<Error> ClientHandshake(const std::string& server_name);
  Awaitable<Error> ServerHandshake();

  executor_type get_executor() override { return state_->stream.get_executor(); }
  Addr LocalAddr() const override { return state_->stream.next_layer().conn().LocalAddr(); }
  Addr RemoteAddr() const override { return state_->stream.next_layer().conn().RemoteAddr(); }

 protected:
  void DoRead(MutableBuffers b, IoHandler h) override;
  void DoWrite(ConstBuffers b, IoHandler h) override;
  void DoClose() override;
  void DoCloseWrite() override;
  void DoShutdown(ShutdownHandler h) override;

 private:
  struct State {
    State(ConnPtr inner, asio::ssl::context& ctx) : stream(ConnStream(std::move(inner)), ctx) {}
    asio::ssl::stream<ConnStream> stream;
    // Several buffers are sent as one record from here, so they leave in one segment.
    pool::Buffer gather;
  };
  // Shared with the operations in flight, which may outlive the TlsConn.
  std::shared_ptr<State> state_;
};

}  // namespace brindlow::net
