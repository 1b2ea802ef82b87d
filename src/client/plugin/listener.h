// The in-process listener that feeds a plugin's own HTTP server: Handle puts each
// work connection in, the server takes them out as if they came from a socket.
#pragma once

#include "base/channel.h"
#include "base/error.h"
#include "net/conn.h"

namespace brindlow::plugin {

class Listener {
 public:
  static constexpr std::size_t kQueueSize = 64;

  Listener() : conns_(kQueueSize) {}
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Queues conn, waiting while the queue is full. After Close the connection is
  // closed and an error returned.
  Awaitable<Error> PutConn(net::ConnPtr conn);
  // The next queued connection; after Close, "listener closed".
  Awaitable<Result<net::ConnPtr>> Accept();
  // Acts once: waiting callers fail, queued connections are closed.
  void Close();

 private:
  Channel<net::ConnPtr> conns_;
};

}  // namespace brindlow::plugin
