/*
 * Forwards the public session calls to a shared SessionCore, whose coroutines can outlive the
 * Session. OpenStream and AcceptStream wrap the core's stream as a connection; GoAway and Close go
 * through the executor first, while the plain queries read the core on the calling thread.
 */
#include "net/yamux/session.h"

#include <boost/asio/dispatch.hpp>

#include "net/yamux/session_core.h"
#include "net/yamux/stream_conn.h"

namespace brindlow::net::yamux {

std::unique_ptr<Session> Session::Make(ConnPtr conn, Config cfg, bool client) {
  auto core = std::make_shared<detail::SessionCore>(std::move(conn), std::move(cfg), client);
  // Start calls shared_from_this, so it has to follow make_shared and cannot move into the core's
  // constructor.
  core->Start();
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

std::unique_ptr<Session> Session::Client(ConnPtr conn, Config cfg) { return Make(std::move(conn), std::move(cfg), true); }
std::unique_ptr<Session> Session::Server(ConnPtr conn, Config cfg) { return Make(std::move(conn), std::move(cfg), false); }

Session::~Session() { Close(); }

Awaitable<Result<ConnPtr>> Session::OpenStream() {
  // This local reference keeps the core alive across the suspension, even if the Session is
  // destroyed meanwhile.
  auto core = core_;
  auto s = co_await core->Open();
  if (!s) co_return s.error();
  co_return detail::MakeStreamConn(core, std::move(*s), core->LocalAddr(), core->RemoteAddr());
}

Awaitable<Result<ConnPtr>> Session::AcceptStream() {
  auto core = core_;
  auto s = co_await core->Accept();
  if (!s) co_return s.error();
  co_return detail::MakeStreamConn(core, std::move(*s), core->LocalAddr(), core->RemoteAddr());
}

Awaitable<Result<Duration>> Session::Ping() {
  auto core = core_;
  co_return co_await core->Ping();
}

void Session::GoAway() {
  asio::dispatch(core_->executor(), [core = core_] { core->GoAway(); });
}

void Session::Close() {
  // Runs inline when already on the executor, otherwise later, so IsClosed may still be false on
  // return. The lambda holds the core because the destructor drops core_ right after this call.
  asio::dispatch(core_->executor(), [core = core_] { core->Shutdown(SessionShutdownError()); });
}

bool Session::IsClosed() const { return core_->closed(); }
Error Session::CloseError() const { return core_->close_error(); }

Awaitable<void> Session::Wait() {
  auto core = core_;
  co_await core->WaitClosed();
}

std::size_t Session::NumStreams() const { return core_->NumStreams(); }
SessionLoad Session::Load() const { return core_->Load(); }
Executor Session::get_executor() const { return core_->executor(); }

}  // namespace brindlow::net::yamux
