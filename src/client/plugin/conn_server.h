// The serving side of the plugins that run their own HTTP server: connections put
// into its Listener are each served by the handler in a task of their own, until
// the server is closed, which ends every one of them.
#pragma once

#include <functional>
#include <memory>

#include "base/asio.h"
#include "base/context.h"
#include "base/task.h"
#include "client/plugin/listener.h"

namespace brindlow::plugin {

class ConnServer : public std::enable_shared_from_this<ConnServer> {
 public:
  using Handler = std::function<Awaitable<void>(net::ConnPtr, ContextPtr)>;

  explicit ConnServer(Handler handler) : handler_(std::move(handler)) {}

  // Queues conn for serving (waiting while 64 are queued); the first call starts the
  // serving task on the caller's executor.
  Awaitable<Error> PutConn(net::ConnPtr conn);
  // Closes the listener and ends the serving task and every connection it serves.
  void Close();

 private:
  Awaitable<void> Serve(ContextPtr ctx);

  Handler handler_;
  Listener listener_;
  ContextPtr ctx_ = WithCancel(Background());
  bool started_ = false;
};

}  // namespace brindlow::plugin
