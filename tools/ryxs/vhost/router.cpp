/*
 * Accepts user connections on one listener and runs each in its own task, where the derived
 * class's HandleConn serves it to the end. AcceptLoop adds a connection to active_ before spawning
 * its task, and the task takes it off again, so the limit is held against work still in progress.
 * Stop closes the listener to end the loop and stops the tasks; Wait then sees them out.
 */
#include "ryxs/vhost/router.h"

#include "base/log.h"
#include "base/time.h"
#include "net/tcp.h"

namespace brindlow::ryxs::vhost {

Endpoint EndpointOf(const net::Addr& addr) {
  auto split = net::SplitHostPort(addr.address);
  if (!split.ok()) return {};
  return Endpoint{split->first, split->second};
}

Router::Router(Executor ex, ContextPtr parent, OpenWorkConnFn open_work_conn, RouterOptions options)
    : ex_(ex), open_work_conn_(std::move(open_work_conn)), options_(options), tasks_(ex, std::move(parent)) {}

Router::~Router() = default;

void Router::Serve(net::TcpListener listener) {
  // The accept loop holds its own reference, so the listener stays alive under a pending accept.
  listener_ = std::make_shared<net::TcpListener>(std::move(listener));
  port_ = listener_->Port();
  tasks_.Spawn("vhost accept", [this, l = listener_](ContextPtr) { return AcceptLoop(l); });
}

void Router::Stop() {
  if (listener_) listener_->Close();
  tasks_.StopAll();
}

Awaitable<void> Router::Wait() {
  auto wait = tasks_.Wait();
  co_await std::move(wait);
}

Awaitable<void> Router::AcceptLoop(std::shared_ptr<net::TcpListener> listener) {
  for (;;) {
    auto accept = listener->Accept();
    auto conn = co_await std::move(accept);
    if (!conn.ok()) {
      // A closed listener ends the loop; anything else (out of descriptors) is passing.
      if (conn.error().Is(errkind::kCanceled) || conn.error().code() == asio::error::bad_descriptor) co_return;
      log::Warnf("vhost accept error: %v", conn.error());
      auto pause = Sleep(std::chrono::milliseconds(100));
      const bool slept = co_await std::move(pause);
      if (!slept) co_return;
      continue;
    }
    // With max_connections at 2 and two tasks running, a third connection is closed here and the
    // loop goes on accepting.
    if (options_.max_connections != 0 && active_ >= options_.max_connections) {
      log::Warnf("vhost connection from %s refused: %d connections already served", (*conn)->RemoteAddr().address,
                 active_);
      (*conn)->Close();
      continue;
    }
    ++active_;
    auto holder = std::make_shared<net::ConnPtr>(std::move(conn).value());
    tasks_.Spawn("vhost conn", [this, holder](ContextPtr) -> Awaitable<void> {
      // The destructor gives the slot back however HandleConn ends, by return or by exception.
      struct Count {
        std::size_t& n;
        ~Count() { --n; }
      } count{active_};
      auto handle = HandleConn(std::move(*holder));
      co_await std::move(handle);
    });
  }
}

Awaitable<Result<net::ConnPtr>> Router::OpenWorkConn(const RouteConfig& route, const net::Conn& user) {
  auto open = open_work_conn_(route.proxy_name, EndpointOf(user.RemoteAddr()), EndpointOf(user.LocalAddr()));
  co_return co_await std::move(open);
}

}  // namespace brindlow::ryxs::vhost
