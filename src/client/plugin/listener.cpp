#include "client/plugin/listener.h"

namespace brindlow::plugin {

Awaitable<Error> Listener::PutConn(net::ConnPtr conn) {
  // A connection the channel did not take is destroyed with the send, which closes it.
  if (!conns_.IsOpen()) {
    conn->Close();
    co_return Error::New("listener closed");
  }
  auto err = co_await conns_.Send(std::move(conn));
  if (err) co_return Error::New("listener closed");
  co_return Error{};
}

Awaitable<Result<net::ConnPtr>> Listener::Accept() {
  if (!conns_.IsOpen()) co_return Error::New("listener closed");
  auto next = co_await conns_.Receive();
  if (!next) co_return Error::New("listener closed");
  co_return std::move(next).value();
}

void Listener::Close() {
  conns_.Close();
  // Nobody will serve what is still queued.
  while (auto c = conns_.TryReceive()) (*c)->Close();
}

}  // namespace brindlow::plugin
