#include "msg/dispatcher.h"

#include <cassert>

#include "base/log.h"
#include "msg/io.h"
#include "net/conn.h"

namespace brindlow::msg {

Error ErrDispatcherDone() {
  static const Error err = Error::New("message dispatcher is done", &errkind::kClosed);
  return err;
}

Dispatcher::Dispatcher(net::Conn& rw, const ContextPtr& parent)
    : rw_(rw), ex_(rw.get_executor()), tasks_(ex_, parent) {}

Dispatcher::~Dispatcher() { tasks_.StopAll(); }

std::unique_ptr<Dispatcher> NewDispatcher(net::Conn& rw, const ContextPtr& parent) {
  return std::make_unique<Dispatcher>(rw, parent);
}

void Dispatcher::RegisterHandler(char kind, Handler h) {
  assert(!running_);
  msg_handlers_[kind] = std::move(h);
}

void Dispatcher::RegisterDefaultHandler(Handler h) {
  assert(!running_);
  default_handler_ = std::move(h);
}

Dispatcher::Handler Dispatcher::AsyncHandler(Handler h) {
  return [this, h = std::move(h)](Message m) -> Awaitable<void> {
    tasks_.Spawn("msg handler", [h, m = std::move(m)](ContextPtr) -> Awaitable<void> { co_await h(m); });
    co_return;
  };
}

void Dispatcher::Run() {
  assert(!running_);
  running_ = true;
  send_task_ = tasks_.Spawn("msg send loop", [this](ContextPtr) { return SendLoop(); });
  tasks_.Spawn("msg read loop", [this](ContextPtr) { return ReadLoop(); });
}

Awaitable<Error> Dispatcher::Send(Message m) {
  if (done_.IsSet()) co_return ErrDispatcherDone();
  // The queue is closed when the read loop ends, which also wakes a Send waiting for room.
  Error err = co_await send_ch_.Send(std::move(m));
  if (err) co_return done_.IsSet() ? ErrDispatcherDone() : err;
  co_return Error{};
}

Error Dispatcher::ReadError() const {
  std::lock_guard lock(mu_);
  return read_err_;
}

Awaitable<void> Dispatcher::Wait() { co_await tasks_.Wait(); }

Awaitable<void> Dispatcher::SendLoop() {
  for (;;) {
    auto m = co_await send_ch_.Receive();
    if (!m) co_return;                // closed: the read loop has ended
    if (done_.IsSet()) co_return;     // taken just as it ended: never written
    // A write error is not acted on here: the read side sees the broken stream.
    if (Error err = co_await WriteMsg(rw_, *m)) log::Debugf("control message not sent: %v", err);
  }
}

Awaitable<void> Dispatcher::ReadLoop() {
  // Whatever ends the loop (a read error, cancellation, a handler that throws), the
  // done signal is set and the send side stops.
  struct Finish {
    Dispatcher* d;
    Error err = Error::New("message dispatcher stopped", &errkind::kCanceled);
    ~Finish() { d->FinishReading(err); }
  } finish{this};

  for (;;) {
    auto m = co_await ReadMsg(rw_);
    if (!m) {
      finish.err = m.error();
      co_return;
    }
    auto it = msg_handlers_.find(KindOf(*m));
    if (it != msg_handlers_.end()) {
      co_await it->second(std::move(*m));
    } else if (default_handler_) {
      co_await default_handler_(std::move(*m));
    }
  }
}

void Dispatcher::FinishReading(Error err) {
  {
    std::lock_guard lock(mu_);
    read_err_ = std::move(err);
  }
  done_.Set();
  send_ch_.Close();
  // A write stuck on a peer that stopped reading must not keep the loop alive.
  send_task_.Stop();
}

}  // namespace brindlow::msg
