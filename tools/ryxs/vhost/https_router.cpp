/*
 * Holds each user connection until its buffered bytes parse as a whole ClientHello, then chooses a
 * route by server name and turns the connection into a plain relay. HandleConn runs these steps
 * strictly in order, and the buffered bytes must reach the work connection before the join,
 * because the service has to see the ClientHello first. A missing route or work connection is
 * answered with a TLS alert; earlier failures end without one.
 */
#include "ryxs/vhost/https_router.h"

#include <algorithm>

#include <boost/asio/write.hpp>

#include "base/buffer_pool.h"
#include "base/log.h"
#include "net/layer/join.h"
#include "ryxs/vhost/client_hello.h"

namespace brindlow::ryxs::vhost {

namespace {

// A fatal TLS alert, so the user's TLS library reports why instead of a bare reset.
constexpr unsigned char kAlertUnrecognizedName[] = {21, 3, 1, 0, 2, 2, 112};
constexpr unsigned char kAlertInternalError[] = {21, 3, 1, 0, 2, 2, 80};

// The write's result is dropped because both callers return right afterwards whatever it was.
// CloseWrite comes after the write so the alert goes out first.
Awaitable<void> SendAlert(net::Conn& conn, const unsigned char (&alert)[7]) {
  auto write = asio::async_write(conn, asio::buffer(alert), kUseTuple);
  co_await std::move(write);
  conn.CloseWrite();
}

}  // namespace

Awaitable<void> HttpsRouter::HandleConn(net::ConnPtr user) {
  const std::size_t limit = std::min(options().max_head_bytes, kMaxClientHelloBytes);
  pool::Buffer peeked(limit);  // pooled: one 64 KiB class buffer per connection being routed
  std::size_t have = 0;
  std::optional<ClientHelloInfo> hello;
  // Set once as a point in time, so it bounds the whole loop: sending a few bytes at a time does
  // not extend it.
  user->SetReadDeadline(std::chrono::steady_clock::now() + options().head_timeout);
  while (!hello) {
    if (have == limit) {
      log::Debugf("https vhost: connection from %s: client hello longer than %d bytes", user->RemoteAddr().address,
                  limit);
      co_return;
    }
    auto read = user->async_read_some(asio::buffer(peeked.data() + have, limit - have), kUseTuple);
    auto [ec, n] = co_await std::move(read);
    if (ec) co_return;  // gone or too slow before saying where it goes
    have += n;
    // Parsing starts over from the first byte after each read: with reads of 200 and 300 bytes the
    // parser sees 200, then 500. A result without a value leaves `hello` empty and the loop reads
    // on.
    auto parsed = ParseClientHello(std::string_view(reinterpret_cast<const char*>(peeked.data()), have));
    if (!parsed.ok()) {
      log::Debugf("https vhost: connection from %s: %v", user->RemoteAddr().address, parsed.error());
      co_return;
    }
    hello = std::move(parsed).value();
  }
  user->SetReadDeadline({});

  // With an empty path and user, only entries with an empty location and no routing user can
  // match.
  RoutePtr route = hello->server_name.empty() ? nullptr : Routes().Lookup(hello->server_name, "", "");
  if (!route) {
    log::Debugf("https vhost: no route for server name [%s]", hello->server_name);
    auto alert = SendAlert(*user, kAlertUnrecognizedName);
    co_await std::move(alert);
    co_return;
  }
  auto open = OpenWorkConn(*route, *user);
  auto work = co_await std::move(open);
  if (!work.ok()) {
    log::Warnf("https vhost: proxy [%s]: open work connection: %v", route->proxy_name, work.error());
    auto alert = SendAlert(*user, kAlertInternalError);
    co_await std::move(alert);
    co_return;
  }
  net::ConnPtr backend = std::move(work).value();
  auto replay = asio::async_write(*backend, asio::buffer(peeked.data(), have), kUseTuple);
  auto [ec, n] = co_await std::move(replay);
  if (ec) {
    backend->Close();
    co_return;
  }
  // Only now may the buffer go, since the finished write was reading from it.
  peeked = pool::Buffer();  // back to the pool, not kept for the life of the connection
  auto join = net::JoinStreams(*user, *backend);
  co_await std::move(join);
}

}  // namespace brindlow::ryxs::vhost
