/*
 * Turns an HTTP CONNECT request into a raw tunnel to the proxy that the route table picks.
 * HandleConn reads only the request head, looks up the route, checks credentials and opens the
 * work connection, and each refusal is an HTTP answer that ends the connection. The order matters:
 * once the 200 is written the stream belongs to the tunnel, so whatever can be refused is settled
 * before it. Bytes read past the head are passed on first, then both sides are joined.
 */
#include "ryxs/vhost/tcpmux_router.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/log.h"
#include "net/layer/join.h"
#include "ryxs/vhost/answer.h"
#include "ryxs/vhost/basic_auth.h"
#include "ryxs/vhost/responses.h"

namespace brindlow::ryxs::vhost {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Only the buffer's address is held here, so the caller keeps the bytes alive until the write
// ends.
Awaitable<ErrorCode> WriteAll(net::Conn& out, asio::const_buffer bytes) {
  auto write = asio::async_write(out, bytes, kUseTuple);
  auto [ec, n] = co_await std::move(write);
  co_return ec;
}

Awaitable<void> Answer(net::Conn& user, std::string response) {
  auto answer = AnswerAndClose(user, std::move(response));
  co_await std::move(answer);
}

}  // namespace

Awaitable<void> TcpMuxRouter::HandleConn(net::ConnPtr user) {
  // Sized for the head alone: the parser stops at its end and what the user sent after
  // it stays here for the tunnel.
  beast::flat_buffer buf(options().max_head_bytes);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options().max_head_bytes));
  user->SetReadDeadline(std::chrono::steady_clock::now() + options().head_timeout);
  auto read = http::async_read_header(*user, buf, parser, kUseTuple);
  auto [ec, n] = co_await std::move(read);
  user->SetReadDeadline({});
  if (ec) {
    // An oversized head and a malformed one get an answer. A user who hung up, a timeout or a
    // socket error gets none and the handler just returns.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      auto answer = Answer(*user, HeadTooLargeResponse());
      co_await std::move(answer);
    } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      auto answer = Answer(*user, BadRequestResponse());
      co_await std::move(answer);
    }
    co_return;
  }
  const auto& req = parser.get();
  if (req.method() != http::verb::connect) {
    auto answer = Answer(*user, MethodNotAllowedResponse());
    co_await std::move(answer);
    co_return;
  }
  // target and auth are views into the parser's request, so parser has to live as long as they are
  // used.
  const std::string_view target(req.target().data(), req.target().size());
  const auto auth_field = req[http::field::proxy_authorization];
  const std::string_view auth(auth_field.data(), auth_field.size());
  auto creds = ParseBasicAuth(auth);
  // The user name takes part in choosing the route, so credentials are parsed before the lookup.
  // Missing or unparsable ones count as an empty name; the password is checked only once the route
  // is known.
  RoutePtr route = Routes().Lookup(target, "", creds ? std::string_view(creds->user) : std::string_view());
  if (!route) {
    log::Debugf("tcpmux vhost: no route for [%s]", std::string(target));
    auto answer = Answer(*user, NotFoundResponse());
    co_await std::move(answer);
    co_return;
  }
  if (route->NeedsCredentials() && !CheckBasicAuth(auth, route->http_user, route->http_password)) {
    auto answer = Answer(*user, ProxyAuthRequiredResponse());
    co_await std::move(answer);
    co_return;
  }
  auto open = OpenWorkConn(*route, *user);
  auto work = co_await std::move(open);
  if (!work.ok()) {
    log::Warnf("tcpmux vhost: proxy [%s]: open work connection: %v", route->proxy_name, work.error());
    auto answer = Answer(*user, BadGatewayResponse());
    co_await std::move(answer);
    co_return;
  }
  net::ConnPtr backend = std::move(work).value();
  // The blank line ends the answer, and what follows it is tunnel data.
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 OK\r\n\r\n";
  auto ok = WriteAll(*user, asio::buffer(kEstablished.data(), kEstablished.size()));
  const ErrorCode ok_ec = co_await std::move(ok);
  if (ok_ec) {
    backend->Close();
    co_return;
  }
  // A client may send its TLS hello right behind the CONNECT. Those bytes are already out of the
  // socket, so they must reach the backend before the join relays anything newer.
  if (buf.size() != 0) {
    auto early = WriteAll(*backend, buf.data());
    const ErrorCode early_ec = co_await std::move(early);
    if (early_ec) {
      backend->Close();
      co_return;
    }
    buf.consume(buf.size());
  }
  auto join = net::JoinStreams(*user, *backend);
  co_await std::move(join);
}

}  // namespace brindlow::ryxs::vhost
