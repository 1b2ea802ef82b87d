// A connection whose first reads return bytes that were already taken off the
// wire. A proxy's answer can arrive in the same segment as the first tunnelled
// bytes; those must reach the caller, not be dropped with the answer's buffer.
#pragma once

#include <string>

#include "net/conn.h"

namespace brindlow::net::proxy {

class PrefixedConn final : public Conn {
 public:
  PrefixedConn(ConnPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 protected:
  void DoRead(MutableBuffers bufs, IoHandler h) override;
  void DoWrite(ConstBuffers bufs, IoHandler h) override;
  void DoClose() override { inner_->Close(); }
  void DoCloseWrite() override { inner_->CloseWrite(); }
  void DoShutdown(ShutdownHandler h) override { inner_->async_shutdown(std::move(h)); }

 private:
  ConnPtr inner_;
  std::string prefix_;
  std::size_t offset_ = 0;  // bytes of prefix_ already handed out
};

// The connection itself when nothing was read ahead, else a PrefixedConn.
ConnPtr WithPrefix(ConnPtr conn, std::string prefix);

}  // namespace brindlow::net::proxy
