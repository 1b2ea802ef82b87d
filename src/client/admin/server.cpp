/*
 * Accepts connections and serves each one as a task of its own until the server is closed.
 * NewServer opens the listener and loads the certificate before a Server exists, so either failure
 * comes back as an error. Run then accepts and spawns Serve, which adds TLS if configured and
 * hands over to ServeConnection. Close ends both sides: the closed listener wakes the accept, and
 * the cancelled context closes the connections. The tasks use the server through a bare pointer,
 * so the owner calls Close, awaits Wait and only then lets go.
 */
#include "client/admin/server.h"

#include <boost/asio/ssl/context.hpp>

#include "base/log.h"
#include "base/time.h"
#include "net/host_port.h"
#include "net/tls.h"
#include "net/tls_config.h"

namespace brindlow::admin {

Result<std::shared_ptr<Server>> Server::NewServer(const config::v1::WebServerConfig& cfg, Executor ex,
                                                  RouterHooks hooks, ConnectionLimits limits) {
  const std::string address = net::JoinHostPort(cfg.Addr, std::to_string(cfg.Port));
  // Port 0 is refused, so the system is not asked to pick a port. The check also makes the
  // narrowing to 16 bits below lossless.
  if (cfg.Port <= 0 || cfg.Port > 65535) return Error::New("invalid admin server port " + std::to_string(cfg.Port));
  // Only the bind uses the number; address_ keeps "localhost" as configured.
  const std::string host = cfg.Addr == "localhost" ? "127.0.0.1" : cfg.Addr;
  auto listener = net::TcpListener::Listen(ex, host, static_cast<std::uint16_t>(cfg.Port));
  if (!listener.ok()) return listener.error();
  std::shared_ptr<asio::ssl::context> tls;
  if (cfg.TLS) {
    auto made = net::NewServerTLSConfig(cfg.TLS->CertFile, cfg.TLS->KeyFile, "");
    if (!made.ok()) {
      // The port is already bound here and must be given back, or a second try would find it busy.
      listener->Close();
      return made.error();
    }
    tls = std::move(made).value();
  }
  auto router = std::make_unique<Router>(cfg, std::move(hooks));
  return std::make_shared<Server>(Private{}, address, std::move(listener).value(), std::move(tls), std::move(router),
                                  std::move(ex), limits);
}

// Public because make_shared has to call it; the Private tag is a type that only the class can
// name, which leads all making through NewServer.
Server::Server(Private, std::string address, net::TcpListener listener, std::shared_ptr<asio::ssl::context> tls,
               std::unique_ptr<Router> router, Executor ex, ConnectionLimits limits)
    : address_(std::move(address)),
      listener_(std::move(listener)),
      tls_(std::move(tls)),
      router_(std::move(router)),
      ex_(std::move(ex)),
      limits_(limits) {}

Server::~Server() {
  // The owner closes and waits for the server before letting it go; the listener at
  // least must not outlive it.
  listener_.Close();
  ctx_->Cancel();
  connections_.StopAll();
}

Awaitable<Error> Server::Run(ContextPtr ctx) {
  // The accept below ends with an error once Close has closed the listener.
  auto reg = ctx->OnCancel(ex_, [this] { Close(); });
  for (;;) {
    auto accept = listener_.Accept();
    auto conn = co_await std::move(accept);
    // Tested before the accept's result: after Close that result is an error, yet it is the normal
    // end. A connection that was accepted just then is dropped.
    if (closed_ || ctx->Done()) co_return Error{};
    if (!conn.ok()) {
      // Out of descriptors and the like: pause rather than spin, then go on.
      log::Warnf("admin server accept error: %v", conn.error());
      auto pause = Sleep(std::chrono::milliseconds(100));
      co_await std::move(pause);
      continue;
    }
    // Held through a shared_ptr so that the lambda can be copied. Serve moves the connection out
    // of it, so the body is good for one run.
    auto shared = std::make_shared<net::ConnPtr>(std::move(conn).value());
    connections_.Spawn("admin connection", [this, shared](ContextPtr c) -> Awaitable<void> {
      auto serve = Serve(std::move(*shared), std::move(c));
      co_await std::move(serve);
    });
  }
}

Awaitable<void> Server::Serve(net::ConnPtr conn, ContextPtr ctx) {
  // Closing the connection ends whatever is pending on it.
  net::Conn* raw = conn.get();
  // Captures the variable raw, not its value: once TLS wraps the connection, a cancel closes the
  // TLS object that now owns it.
  auto reg = ctx->OnCancel(ex_, [&raw] { raw->Close(); });
  if (tls_) {
    auto tls = std::make_unique<net::TlsConn>(std::move(conn), *tls_);
    raw = tls.get();
    // Without a limit a client that connects and sends nothing would hold this task for good.
    // ServeConnection sets its own limits afterwards.
    tls->SetReadDeadline(std::chrono::steady_clock::now() + limits_.read_timeout);
    auto handshake = tls->ServerHandshake();
    const Error err = co_await std::move(handshake);
    if (err) {
      log::Debugf("admin server: TLS handshake failed: %v", err);
      co_return;
    }
    tls->SetReadDeadline(net::Deadline{});
    // Only the ownership moves; the object stays where it is and raw still points to it.
    conn = std::move(tls);
  }
  auto serve = ServeConnection(*conn, *router_, limits_);
  co_await std::move(serve);
  conn->Close();
}

Awaitable<void> Server::Wait() {
  // If the waiting coroutine is itself cancelled, awaiting must not throw, or Wait would end while
  // connections still use the server.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto wait = connections_.Wait();
  co_await std::move(wait);
}

void Server::Close() {
  if (closed_) return;
  // Set before anything is closed, so that Run sees it when its accept wakes, and a second call,
  // as from the cancel callback in Run, returns at once.
  closed_ = true;
  listener_.Close();
  ctx_->Cancel();
  connections_.StopAll();
}

}  // namespace brindlow::admin
