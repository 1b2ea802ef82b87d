/*
 * Wraps a connection so that closing or destroying it closes the inner one first and then runs a
 * callback.
 */
#include "net/close_notify_conn.h"

#include <utility>

#include "net/forwarding_conn.h"

namespace brindlow::net {

namespace {

class CloseNotifyConn final : public ForwardingConn {
 public:
  CloseNotifyConn(ConnPtr inner, std::function<void()> on_close)
      : ForwardingConn(std::move(inner)), on_close_(std::move(on_close)) {}
  // Has to happen here: in a base destructor the DoClose override and on_close_ would be gone.
  ~CloseNotifyConn() override { Close(); }

 protected:
  // The core runs this once, however often Close is called.
  void DoClose() override {
    inner_->Close();
    // Moved to a local before the call; an empty callback is skipped.
    if (auto fn = std::exchange(on_close_, nullptr)) fn();
  }

 private:
  std::function<void()> on_close_;
};

}  // namespace

ConnPtr NewCloseNotifyConn(ConnPtr inner, std::function<void()> on_close) {
  return std::make_unique<CloseNotifyConn>(std::move(inner), std::move(on_close));
}

}  // namespace brindlow::net
