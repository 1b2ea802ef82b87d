// Base for layers that change one thing about a connection (addresses, what closing
// does) and pass everything else to the connection they own.
#pragma once

#include "net/conn.h"

namespace brindlow::net {

// Forwards the whole core to the connection it owns.
class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  ~ForwardingConn() override { inner_->Close(); }

  executor_type get_executor() override { return inner_->get_executor(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 protected:
  void DoRead(MutableBuffers b, IoHandler h) override { inner_->async_read_some(b, std::move(h)); }
  void DoWrite(ConstBuffers b, IoHandler h) override { inner_->async_write_some(b, std::move(h)); }
  void DoClose() override { inner_->Close(); }
  void DoCloseWrite() override { inner_->CloseWrite(); }
  void DoShutdown(ShutdownHandler h) override { inner_->async_shutdown(std::move(h)); }

  ConnPtr inner_;
};

}  // namespace brindlow::net
