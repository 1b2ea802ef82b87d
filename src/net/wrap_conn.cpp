/*
 * Wraps a stream so that its I/O goes through ForwardingConn while the two address calls are
 * answered here, from the override or the connection underneath.
 */
#include "net/wrap_conn.h"

#include "net/forwarding_conn.h"

namespace brindlow::net {

namespace {

class WrappedConn final : public ForwardingConn {
 public:
  WrappedConn(ConnPtr stream, const Conn* underlying, std::optional<Addr> remote)
      : ForwardingConn(std::move(stream)), underlying_(underlying), remote_(std::move(remote)) {}

  Addr LocalAddr() const override { return underlying_ ? underlying_->LocalAddr() : Addr{"tcp", ""}; }
  Addr RemoteAddr() const override {
    if (remote_) return *remote_;
    return underlying_ ? underlying_->RemoteAddr() : Addr{"tcp", ""};
  }

 private:
  // Not owned, and asked at each address query rather than once at construction, so it has to stay
  // valid throughout.
  const Conn* underlying_;
  std::optional<Addr> remote_;
};

}  // namespace

ConnPtr WrapReadWriteCloserConn(ConnPtr stream, const Conn* underlying, std::optional<Addr> remote_override) {
  return std::make_unique<WrappedConn>(std::move(stream), underlying, std::move(remote_override));
}

}  // namespace brindlow::net
