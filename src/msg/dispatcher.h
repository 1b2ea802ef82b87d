// Runs one control stream: a send queue drained by one task, and a read loop that
// hands every incoming message to the handler registered for its kind.
//
//   auto d = NewDispatcher(conn, ctx);
//   d->RegisterHandler<msg::Pong>([&](msg::Message m) -> Awaitable<void> { ... });
//   d->RegisterHandler<msg::ReqWorkConn>(d->AsyncHandler(open_work_conn));
//   d->Run();
//   ...
//   conn.Close();          // the way a session stops its dispatcher
//   co_await d->Wait();    // before the dispatcher (or the connection) goes away
//
// The read loop ends on the first read failure (end of stream, closed connection,
// bad frame); then the done signal is set once, the queue is closed, and queued
// messages are never written. Send fails at once from then on.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "base/asio.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/task.h"
#include "msg/msg.h"

namespace brindlow::net {
class Conn;
}

namespace brindlow::msg {

// Messages queued for the send loop before Send waits.
inline constexpr std::size_t kSendQueueCapacity = 100;

// Send after the read loop has ended.
Error ErrDispatcherDone();

class Dispatcher {
 public:
  // A handler receives one message. The read loop awaits it before reading on, so a
  // slow handler holds up the stream unless wrapped by AsyncHandler.
  using Handler = std::function<Awaitable<void>(Message)>;

  // `rw` must outlive the dispatcher's tasks (see Wait). Tasks run on rw's executor,
  // under a child of `parent`: cancelling it stops them as closing `rw` does.
  Dispatcher(net::Conn& rw, const ContextPtr& parent);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Before Run only: the map is read without a lock afterwards.
  void RegisterHandler(char kind, Handler h);
  template <class T>
  void RegisterHandler(Handler h) {
    RegisterHandler(T::kKind, std::move(h));
  }
  // For messages of a kind without a handler; unset, they are dropped.
  void RegisterDefaultHandler(Handler h);

  // Wraps h so that every message is processed in a task of its own, owned by this
  // dispatcher; the read loop goes on at once.
  Handler AsyncHandler(Handler h);

  // Starts the send loop and the read loop and returns at once. Once only.
  void Run();

  // Waits until the queue accepts m (no error) or the read loop has ended (an error;
  // m is dropped). Never waits once the read loop has ended, even with room left.
  Awaitable<Error> Send(Message m);
  // The queue itself, for producers that put messages on it directly. It is closed
  // when the read loop ends, so their sends then fail instead of piling up.
  Channel<Message>& SendChannel() { return send_ch_; }

  // Set once, when the read loop ends.
  Event& Done() { return done_; }
  // What ended the read loop (none while it runs).
  Error ReadError() const;

  // Until both loops and every AsyncHandler task have ended. Close `rw` (or cancel
  // the parent context) first.
  Awaitable<void> Wait();

 private:
  Awaitable<void> SendLoop();
  Awaitable<void> ReadLoop();
  void FinishReading(Error err);

  net::Conn& rw_;
  Channel<Message> send_ch_{kSendQueueCapacity};
  Event done_;
  std::map<char, Handler> msg_handlers_;
  Handler default_handler_;

  Executor ex_;
  TaskGroup tasks_;
  Task send_task_;
  mutable std::mutex mu_;
  Error read_err_;  // guarded by mu_
  bool running_ = false;
};

std::unique_ptr<Dispatcher> NewDispatcher(net::Conn& rw, const ContextPtr& parent);

}  // namespace brindlow::msg
