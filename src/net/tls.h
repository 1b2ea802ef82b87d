// TLS as a Conn layer over any Conn.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net {

class TlsConn final : public Conn {
 public:
  // The context must outlive the connection.
  TlsConn(ConnPtr inner, asio::ssl::context& ctx) : stream_(ConnStream(std::move(inner)), ctx) {}

  // Client side: sets SNI and checks the peer certificate against server_name.
  Awaitable<Error> ClientHandshake(const std::string& server_name);
  Awaitable<Error> ServerHandshake();

  executor_type get_executor() override { return stream_.get_executor(); }
  void Close() override { stream_.next_layer().conn().Close(); }
  Addr LocalAddr() const override { return stream_.next_layer().conn().LocalAddr(); }
  Addr RemoteAddr() const override { return stream_.next_layer().conn().RemoteAddr(); }
  asio::ssl::stream<ConnStream>& stream() { return stream_; }

 protected:
  void DoRead(asio::mutable_buffer b, ReadHandler h) override { stream_.async_read_some(b, std::move(h)); }
  void DoWrite(asio::const_buffer b, WriteHandler h) override { stream_.async_write_some(b, std::move(h)); }

 private:
  asio::ssl::stream<ConnStream> stream_;
};

}  // namespace brindlow::net
