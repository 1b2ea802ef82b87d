/*
 * Passes connections from PutConn to Accept through one bounded channel.
 */
#include "net/internal_listener.h"

namespace brindlow::net {

namespace {
// Shared by both refusals, so a caller cannot tell a full queue from a closed one.
Error PutConnError() { return Error::New("put conn error: listener is closed"); }
}  // namespace

Error InternalListener::PutConn(ConnPtr conn) {
  Conn* raw = conn.get();
  if (!queue_.IsOpen()) {
    raw->Close();
    return PutConnError();
  }
  if (!queue_.TrySend(std::move(conn))) return PutConnError();  // not taken: destroyed, so closed
  return {};
}

Awaitable<Result<ConnPtr>> InternalListener::Accept() {
  auto next = co_await queue_.Receive();
  // No value means that the channel has closed.
  if (!next) co_return Error::New("listener closed");
  co_return std::move(next).value();
}

}  // namespace brindlow::net
