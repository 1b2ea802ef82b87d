// Unix domain stream sockets as connections, and dialling one by its path.
#pragma once

#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net {

class UnixConn final : public Conn {
 public:
  using Socket = asio::basic_stream_socket<asio::local::stream_protocol, NetExecutor>;
  UnixConn(Socket s, std::string path) : socket_(std::move(s)), path_(std::move(path)) {}
  executor_type get_executor() override { return socket_.get_executor(); }
  Addr LocalAddr() const override { return {"unix", ""}; }
  Addr RemoteAddr() const override { return {"unix", path_}; }

 protected:
  void DoRead(MutableBuffers b, IoHandler h) override;
  void DoWrite(ConstBuffers b, IoHandler h) override;
  void DoClose() override;
  void DoCloseWrite() override;

 private:
  Socket socket_;
  std::string path_;
};

// Connects to the socket at path; the error says what the system said.
Awaitable<Result<ConnPtr>> DialUnix(std::string path);

}  // namespace brindlow::net
