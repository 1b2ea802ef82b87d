// An in-process listener: connections made inside the program (visitors, plugins)
// are handed over with PutConn and taken with Accept, as if they came from a socket.
#pragma once

#include "base/channel.h"
#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net {

class InternalListener {
 public:
  explicit InternalListener(std::size_t queue_size = 128) : queue_(queue_size) {}
  ~InternalListener() { Close(); }

  // Queues conn without waiting. When the queue is full or the listener is closed the
  // connection is closed and "put conn error: listener is closed" returned.
  Error PutConn(ConnPtr conn);
  // The next queued connection; once closed and drained, "listener closed".
  Awaitable<Result<ConnPtr>> Accept();
  // Acts once; a waiting Accept fails.
  void Close() { queue_.Close(); }
  Addr LocalAddr() const { return {"internal", "internal"}; }

 private:
  Channel<ConnPtr> queue_;
};

}  // namespace brindlow::net
