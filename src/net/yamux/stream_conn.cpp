#include "net/yamux/stream_conn.h"

#include <boost/asio/error.hpp>

#include "net/yamux/session_core.h"

namespace brindlow::net::yamux::detail {

namespace {

class StreamConn final : public Conn {
 public:
  StreamConn(std::shared_ptr<SessionCore> core, std::shared_ptr<StreamState> s, Addr local, Addr remote)
      : core_(std::move(core)), s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  // Dropping a stream without Close() still tells the peer (FIN, or RST for unread data).
  ~StreamConn() override { core_->StreamClose(s_, asio::error::operation_aborted); }

  executor_type get_executor() override { return core_->executor(); }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

 protected:
  void DoRead(MutableBuffers bufs, IoHandler h) override { core_->StreamRead(s_, bufs, std::move(h)); }
  void DoWrite(ConstBuffers bufs, IoHandler h) override { core_->StreamWrite(s_, bufs, std::move(h)); }
  std::pair<ErrorCode, std::size_t> DoTryRead(MutableBuffers bufs) override { return core_->StreamTryRead(s_, bufs); }
  std::pair<ErrorCode, std::size_t> DoTryWrite(ConstBuffers bufs) override { return core_->StreamTryWrite(s_, bufs); }
  void DoClose() override { core_->StreamClose(s_, asio::error::operation_aborted); }
  // For a yamux stream the half-close is its end marker: both send FIN after the data.
  void DoCloseWrite() override { core_->StreamCloseWrite(s_); }

 private:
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
