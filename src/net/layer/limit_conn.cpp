#include "net/layer/limit_conn.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>

#include "net/layer/layer_op.h"

namespace brindlow::limit {

namespace {

using net::BufferArray;
using net::Conn;
using net::ConnPtr;
using net::layer::AllocatorOf;
using net::layer::Next;
using net::layer::OpState;
using net::layer::Prefix;

struct Side : OpState {
  std::shared_ptr<TokenBucket> bucket;
  BufferArray<asio::const_buffer> out;  // write side: the bytes of this call
  std::size_t n = 0;                    // read side: bytes read, released after the wait
  asio::cancellation_signal sleep;      // ends a wait for tokens
};

// Runs then(s, ec) once the tokens reserved until `ready` are paid for: at once
// when they already are, otherwise after a sleep on the bucket's clock that the
// caller's cancellation (or closing the layer) ends.
template <class Then>
void AfterTokens(const std::shared_ptr<Side>& s, Clock::TimePoint ready, Then then) {
  auto& clock = s->bucket->GetClock();
  if (ready <= clock.Now()) return then(s, ErrorCode{});
  auto caller = s->handler.get_cancellation_slot();
  if (caller.is_connected()) {
    caller.assign([weak = std::weak_ptr<Side>(s)](asio::cancellation_type type) {
      if (auto s = weak.lock()) s->sleep.emit(type);
    });
  }
  asio::co_spawn(s->ex, clock.SleepUntil(ready),
                 asio::bind_allocator(AllocatorOf(s), asio::bind_cancellation_slot(
                                                          s->sleep.slot(), [s, then](std::exception_ptr e, bool woke) {
                                                            then(s, e || !woke ? ErrorCode(asio::error::operation_aborted)
                                                                               : ErrorCode{});
                                                          })));
}

class LimitConn final : public Conn {
 public:
  LimitConn(ConnPtr next, std::shared_ptr<TokenBucket> bucket)
      : next_(std::move(next)), r_(std::make_shared<Side>()), w_(std::make_shared<Side>()) {
    r_->bucket = w_->bucket = std::move(bucket);
    r_->next = w_->next = next_.get();
    r_->ex = w_->ex = next_->get_executor();
  }
  ~LimitConn() override { r_->next = w_->next = nullptr; }

  executor_type get_executor() override { return next_->get_executor(); }
  net::Addr LocalAddr() const override { return next_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return next_->RemoteAddr(); }

 protected:
  void DoClose() override {
    r_->sleep.emit(asio::cancellation_type::terminal);
    w_->sleep.emit(asio::cancellation_type::terminal);
    next_->Close();
  }
  void DoCloseWrite() override { next_->CloseWrite(); }
  void DoShutdown(net::ShutdownHandler h) override { next_->async_shutdown(std::move(h)); }

  void DoRead(net::MutableBuffers bufs, net::IoHandler h) override {
    r_->Begin(std::move(h));
    next_->async_read_some(Prefix(bufs, r_->bucket->Burst()), Next(r_, &OnRead));
  }

  void DoWrite(net::ConstBuffers bufs, net::IoHandler h) override {
    w_->Begin(std::move(h));
    w_->out = Prefix(bufs, w_->bucket->Burst());
    auto ready = w_->bucket->Reserve(w_->out.TotalSize());  // never above the burst
    AfterTokens(w_, *ready, [](const std::shared_ptr<Side>& s, ErrorCode ec) {
      if (ec) return s->Complete(ec, 0);
      if (s->next == nullptr) return s->Complete(asio::error::operation_aborted, 0);
      s->next->async_write_some(s->out, Next(s, &OnWritten));
    });
  }

 private:
  static void OnRead(const std::shared_ptr<Side>& s, ErrorCode ec, std::size_t n) {
    if (ec) return s->Complete(ec, n);
    s->n = n;
    auto ready = s->bucket->Reserve(n);
    AfterTokens(s, *ready, [](const std::shared_ptr<Side>& s, ErrorCode ec) { s->Complete(ec, s->n); });
  }

  // The next layer may take less than the call: the tokens of the rest go back.
  static void OnWritten(const std::shared_ptr<Side>& s, ErrorCode ec, std::size_t n) {
    if (n < s->out.TotalSize()) s->bucket->Refund(s->out.TotalSize() - n);
    s->Complete(ec, n);
  }

  ConnPtr next_;
  std::shared_ptr<Side> r_;
  std::shared_ptr<Side> w_;
};

}  // namespace

ConnPtr NewLimitConn(ConnPtr stream, std::shared_ptr<TokenBucket> bucket) {
  return std::make_unique<LimitConn>(std::move(stream), std::move(bucket));
}

}  // namespace brindlow::limit
