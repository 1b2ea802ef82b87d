// The admin HTTP server of a service: its listener is opened when it is made (so a
// busy port fails the service's creation), it serves until closed, over TLS when
// configured.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "client/admin/connection.h"
#include "client/admin/router.h"
#include "config/v1/common.h"
#include "net/tcp.h"

namespace boost::asio::ssl {
class context;
}

namespace brindlow::admin {

class Server {
  struct Private {};

 public:
  static Result<std::shared_ptr<Server>> NewServer(const config::v1::WebServerConfig& cfg, Executor ex,
                                                   RouterHooks hooks, ConnectionLimits limits = {});
  Server(Private, std::string address, net::TcpListener listener, std::shared_ptr<asio::ssl::context> tls,
         std::unique_ptr<Router> router, Executor ex, ConnectionLimits limits);
  ~Server();

  // The listen address as configured ("127.0.0.1:7400").
  const std::string& Address() const { return address_; }
  // The port actually bound.
  std::uint16_t Port() const { return listener_.Port(); }
  bool TLS() const { return tls_ != nullptr; }

  // Serves until Close or until ctx ends; an accept failure that ends serving is returned.
  Awaitable<Error> Run(ContextPtr ctx);
  // Closes the listener and every connection; safe to call more than once.
  void Close();
  // Until every connection has ended (after Close); the owner waits before letting go.
  Awaitable<void> Wait();

 private:
  Awaitable<void> Serve(net::ConnPtr conn, ContextPtr ctx);

  std::string address_;
  net::TcpListener listener_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::unique_ptr<Router> router_;
  Executor ex_;
  ConnectionLimits limits_;
  ContextPtr ctx_ = WithCancel(Background());
  TaskGroup connections_{ex_, ctx_};
  bool closed_ = false;
};

}  // namespace brindlow::admin
