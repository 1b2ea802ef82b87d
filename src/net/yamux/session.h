// A yamux session over one connection, which it owns: streams opened by either side
// are Conns of their own. The client opens odd stream ids, the server even ones;
// otherwise both sides are alike.
//
// One reader and one writer coroutine serve all streams (no thread or task per
// stream). The session and its streams run on the connection's executor: call
// their operations there. Destroying the session closes it; closing the session
// ends every stream still open (their operations fail with connection_aborted).
#pragma once

#include <memory>

#include "base/error.h"
#include "net/conn.h"
#include "net/yamux/config.h"
#include "net/yamux/errors.h"
#include "net/yamux/session_load.h"

namespace brindlow::net::yamux {

namespace detail {
class SessionCore;
}

class Session {
 public:
  static std::unique_ptr<Session> Client(ConnPtr conn, Config cfg = {});
  static std::unique_ptr<Session> Server(ConnPtr conn, Config cfg = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream; data may be written at once. Waits while the peer has not yet
  // acknowledged a backlog's worth of our streams. Fails after go-away from the peer
  // or when the session is closed.
  Awaitable<Result<ConnPtr>> OpenStream();
  // Waits for a stream the peer opened and acknowledges it.
  Awaitable<Result<ConnPtr>> AcceptStream();
  // Round trip of one ping.
  Awaitable<Result<Duration>> Ping();
  // Tells the peer to open no more streams; streams it opens anyway are reset.
  void GoAway();
  // Ends the session and every stream at once. Idempotent; safe from any thread.
  void Close();
  bool IsClosed() const;
  // Why the session ended (no error while it runs).
  Error CloseError() const;
  // Waits until the session has ended.
  Awaitable<void> Wait();
  // Streams the session still tracks by id.
  std::size_t NumStreams() const;
  // Call on the session's executor.
  SessionLoad Load() const;
  Executor get_executor() const;

 private:
  explicit Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}
  static std::unique_ptr<Session> Make(ConnPtr conn, Config cfg, bool client);
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace brindlow::net::yamux
