#include "net/yamux/stream_conn.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

#include "net/yamux/session_core.h"

namespace brindlow::net::yamux::detail {

namespace {

class StreamConn final : public Conn {
 public:
  StreamConn(std::shared_ptr<SessionCore> core, std::shared_ptr<StreamState> s, Addr local, Addr remote)
      : core_(std::move(core)), s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~StreamConn() override { CloseOnExecutor(); }

  executor_type get_executor() override { return core_->executor(); }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  void Close() override { CloseOnExecutor(); }

 protected:
  void DoRead(asio::mutable_buffer b, ReadHandler h) override {
    core_->StreamRead(s_, std::span<const asio::mutable_buffer>(&b, 1), std::move(h));
  }
  void DoWrite(asio::const_buffer b, WriteHandler h) override {
    core_->StreamWrite(s_, std::span<const asio::const_buffer>(&b, 1), std::move(h));
  }

 private:
  void CloseOnExecutor() {
    asio::dispatch(core_->executor(), [core = core_, s = s_] {
      core->StreamClose(s, asio::error::operation_aborted);
    });
  }

  std::shared_ptr<SessionCore> core_;
  std::shared_ptr<StreamState> s_;
  Addr local_, remote_;
};

}  // namespace

ConnPtr MakeStreamConn(std::shared_ptr<SessionCore> core, std::shared_ptr<StreamState> stream, Addr local,
                       Addr remote) {
  return std::make_unique<StreamConn>(std::move(core), std::move(stream), std::move(local), std::move(remote));
}

}  // namespace brindlow::net::yamux::detail
