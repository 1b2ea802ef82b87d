// What the three virtual-host routers (HTTP by Host, HTTPS by SNI, HTTP CONNECT) share:
// a route table, the server's work-connection callback, limits, and the accept loop
// with one task per user connection.
//
// The server makes one router per listening port, registers routes as proxies start,
// calls Serve with the bound listener, and on shutdown calls Stop and awaits Wait:
//
//   HttpRouter http(ex, ctx, open_work_conn);
//   http.Routes().Register({.proxy_name = "web", .domains = {"www.example.com"}});
//   http.Serve(std::move(listener));
//   ...
//   http.Stop();
//   co_await http.Wait();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/asio.h"
#include "base/context.h"
#include "base/task.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "ryxs/vhost/route_table.h"
#include "ryxs/vhost/work_conn.h"

namespace brindlow::ryxs::vhost {

struct RouterOptions {
  // Longest request head (or ClientHello, or CONNECT request) read before routing.
  std::size_t max_head_bytes = 64 * 1024;
  // Time a new connection has to deliver that first head.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
  // HTTP keep-alive: time a connection may wait idle for its next request.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // HTTP: time the proxy's service has to start its response.
  std::chrono::steady_clock::duration response_header_timeout = std::chrono::seconds(60);
  // User connections served at once; more are closed when accepted (0: no limit).
  std::size_t max_connections = 0;
};

class Router {
 public:
  Router(Executor ex, ContextPtr parent, OpenWorkConnFn open_work_conn, RouterOptions options = {});
  virtual ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  RouteTable& Routes() { return routes_; }

  // Accepts user connections on the listener until Stop.
  void Serve(net::TcpListener listener);
  // The bound port of the listener given to Serve (0 before).
  std::uint16_t Port() const { return port_; }
  // Closes the listener and ends every user connection in progress. Called on the
  // router's executor (the listener is not safe to close from another thread).
  void Stop();
  // Until the accept loop and every connection task have ended.
  Awaitable<void> Wait();

  // Serves one user connection to its end (Serve calls it per accepted connection).
  virtual Awaitable<void> HandleConn(net::ConnPtr user) = 0;

 protected:
  // Opens a work connection of the route's proxy for this user connection.
  Awaitable<Result<net::ConnPtr>> OpenWorkConn(const RouteConfig& route, const net::Conn& user);
  const RouterOptions& options() const { return options_; }

 private:
  Awaitable<void> AcceptLoop(std::shared_ptr<net::TcpListener> listener);

  Executor ex_;
  OpenWorkConnFn open_work_conn_;
  RouterOptions options_;
  RouteTable routes_;
  TaskGroup tasks_;
  std::shared_ptr<net::TcpListener> listener_;
  std::uint16_t port_ = 0;
  std::size_t active_ = 0;  // connection tasks running (network thread only)
};

}  // namespace brindlow::ryxs::vhost
