#include "client/plugin/conn_server.h"

namespace brindlow::plugin {

Awaitable<Error> ConnServer::PutConn(net::ConnPtr conn) {
  if (!started_ && !ctx_->Done()) {
    started_ = true;
    auto ex = co_await asio::this_coro::executor;
    // The task holds the server until Close ends it.
    Task::Start(ex, ctx_, "plugin http server",
                [self = shared_from_this()](ContextPtr ctx) -> Awaitable<void> { return self->Serve(std::move(ctx)); });
  }
  co_return co_await listener_.PutConn(std::move(conn));
}

Awaitable<void> ConnServer::Serve(ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await listener_.Accept();
    if (!next) co_return;
    // Task bodies are copied: the connection travels in a shared holder.
    auto holder = std::make_shared<net::ConnPtr>(std::move(next).value());
    Task::Start(ex, ctx, "plugin http connection",
                [handler = handler_, holder](ContextPtr c) -> Awaitable<void> {
                  auto serve = handler(std::move(*holder), std::move(c));
                  co_await std::move(serve);
                });
  }
}

void ConnServer::Close() {
  listener_.Close();
  ctx_->Cancel();
}

}  // namespace brindlow::plugin
