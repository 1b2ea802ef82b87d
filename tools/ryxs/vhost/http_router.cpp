#include "ryxs/vhost/http_router.h"

#include <optional>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/buffer_pool.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/copy.h"
#include "net/layer/join.h"
#include "ryxs/vhost/answer.h"
#include "ryxs/vhost/basic_auth.h"
#include "ryxs/vhost/responses.h"

namespace brindlow::ryxs::vhost {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

net::Deadline After(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

// Host and path of a request: the target's authority for an absolute-form target
// ("GET http://host/path"), the Host header otherwise; the path without its query.
struct RequestAddress {
  std::string host;
  std::string path;
};

RequestAddress AddressOf(const http::request<http::buffer_body>& req) {
  std::string_view target(req.target().data(), req.target().size());
  RequestAddress out;
  std::string_view host(req[http::field::host].data(), req[http::field::host].size());
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const auto slash = target.find_first_of("/?#");
      host = target.substr(0, slash);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  out.host = std::string(host);
  out.path = std::string(target.substr(0, target.find_first_of("?#")));
  return out;
}

// The first route of the request's Basic user (when it sends one), then the open ones.
RoutePtr RouteOf(const RouteTable& routes, const http::request<http::buffer_body>& req, const RequestAddress& addr) {
  auto auth = req[http::field::authorization];
  auto creds = ParseBasicAuth(std::string_view(auth.data(), auth.size()));
  return routes.Lookup(addr.host, addr.path, creds ? std::string_view(creds->user) : std::string_view());
}

struct RelayOutcome {
  ErrorCode ec;
  bool read_failed = false;   // the error came from `in`
  bool head_written = false;  // something of the message reached `out`
};

// Writes the message whose head `p` has read from `in`, then streams its body from `in`
// to `out` through `chunk` (the body is re-framed as it came: length or chunks).
template <bool kIsRequest>
Awaitable<RelayOutcome> RelayMessage(net::Conn& in, beast::flat_buffer& in_buf,
                                     http::parser<kIsRequest, http::buffer_body>& p, net::Conn& out,
                                     pool::Buffer& chunk) {
  http::serializer<kIsRequest, http::buffer_body> sr{p.get()};
  RelayOutcome outcome;
  do {
    if (!p.is_done()) {
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      auto read = http::async_read(in, in_buf, p, kUseTuple);
      auto [ec, n] = co_await std::move(read);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        outcome.ec = ec;
        outcome.read_failed = true;
        outcome.head_written = outcome.head_written || sr.is_header_done();
        co_return outcome;
      }
      p.get().body().size = chunk.size() - p.get().body().size;
      p.get().body().data = chunk.data();
      p.get().body().more = !p.is_done();
    } else {
      // Nothing (more) to read: a message without a body still needs its head written.
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    auto write = http::async_write(out, sr, kUseTuple);
    auto [ec, n] = co_await std::move(write);
    outcome.head_written = outcome.head_written || sr.is_header_done() || n > 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      outcome.ec = ec;
      co_return outcome;
    }
  } while (!p.is_done() && !sr.is_done());
  co_return outcome;
}

Awaitable<ErrorCode> WriteAll(net::Conn& out, std::string_view bytes) {
  auto write = asio::async_write(out, asio::buffer(bytes.data(), bytes.size()), kUseTuple);
  auto [ec, n] = co_await std::move(write);
  co_return ec;
}

// Passes on the bytes a buffer read ahead of a message boundary.
Awaitable<ErrorCode> Flush(beast::flat_buffer& buf, net::Conn& out) {
  if (buf.size() == 0) co_return ErrorCode{};
  auto write = asio::async_write(out, buf.data(), kUseTuple);
  auto [ec, n] = co_await std::move(write);
  buf.consume(buf.size());
  co_return ec;
}

// One user connection: its requests in order, each over the work connection of its route.
class HttpSession {
 public:
  HttpSession(net::Conn& user, const RouterOptions& options, const RouteTable& routes,
              std::function<Awaitable<Result<net::ConnPtr>>(const RouteConfig&)> open)
      : user_(user),
        options_(options),
        routes_(routes),
        open_(std::move(open)),
        user_buf_(options.max_head_bytes + net::kCopyBufferSize),
        backend_buf_(options.max_head_bytes + net::kCopyBufferSize),
        chunk_(net::kCopyBufferSize) {}

  Awaitable<void> Run() {
    for (bool first = true;; first = false) {
      auto serve = ServeOne(first);
      const bool more = co_await std::move(serve);
      if (!more) break;
    }
    DropBackend();
  }

 private:
  // Serves one request; false when the connection is done.
  Awaitable<bool> ServeOne(bool first) {
    RequestParser req_p;
    req_p.header_limit(static_cast<std::uint32_t>(options_.max_head_bytes));
    req_p.body_limit(boost::none);  // bodies are streamed, never held
    user_.SetReadDeadline(After(first ? options_.head_timeout : options_.idle_timeout));
    auto read_head = http::async_read_header(user_, user_buf_, req_p, kUseTuple);
    auto [rec, rn] = co_await std::move(read_head);
    user_.SetReadDeadline({});
    if (rec) {
      if (rec == http::error::header_limit || rec == http::error::buffer_overflow) {
        auto answer = Answer(HeadTooLargeResponse());
        co_await std::move(answer);
      } else if (rec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                 rec != http::error::end_of_stream && rec != http::error::partial_message) {
        auto answer = Answer(BadRequestResponse());
        co_await std::move(answer);
      }
      co_return false;  // end of stream, a time-out, a reset: nothing to answer
    }
    auto& req = req_p.get();
    const RequestAddress addr = AddressOf(req);
    RoutePtr route = RouteOf(routes_, req, addr);
    if (!route) {
      log::Debugf("http vhost: no route for host [%s] path [%s]", addr.host, addr.path);
      auto answer = Answer(NotFoundResponse());
      co_await std::move(answer);
      co_return false;
    }
    if (route->NeedsCredentials()) {
      auto auth = req[http::field::authorization];
      if (!CheckBasicAuth(std::string_view(auth.data(), auth.size()), route->http_user, route->http_password)) {
        auto answer = Answer(UnauthorizedResponse());
        co_await std::move(answer);
        co_return false;
      }
    }
    if (backend_ && backend_route_ != route) DropBackend();

    if (!route->host_header_rewrite.empty()) req.set(http::field::host, route->host_header_rewrite);
    for (const auto& [name, value] : route->request_headers) req.set(name, value);
    const bool request_keep_alive = req.keep_alive();
    const bool is_head = req.method() == http::verb::head;
    const bool is_connect = req.method() == http::verb::connect;
    // The body is streamed only after the head has gone out, so a user waiting for
    // "100 Continue" gets it from here instead of waiting for the service.
    const auto expect = req[http::field::expect];
    if (EqualFold(std::string_view(expect.data(), expect.size()), "100-continue")) {
      req.erase(http::field::expect);
      if (!req_p.is_done()) {
        auto cont = WriteAll(user_, "HTTP/1.1 100 Continue\r\n\r\n");
        const ErrorCode cont_ec = co_await std::move(cont);
        if (cont_ec) co_return false;
      }
    }

    // A kept work connection may have been closed by the service while idle. A request
    // without a body that got no answer on it is sent once more over a fresh one.
    const bool bodyless = req_p.is_done();
    std::optional<ResponseParser> res_p;
    for (int attempt = 0;; ++attempt) {
      const bool reused = backend_ != nullptr;
      if (!backend_) {
        auto open = open_(*route);
        auto work = co_await std::move(open);
        if (!work.ok()) {
          log::Warnf("http vhost: proxy [%s]: open work connection: %v", route->proxy_name, work.error());
          auto answer = Answer(BadGatewayResponse());
          co_await std::move(answer);
          co_return false;
        }
        backend_ = std::move(work).value();
        backend_route_ = route;
      }
      auto relay_request = RelayMessage<true>(user_, user_buf_, req_p, *backend_, chunk_);
      const RelayOutcome sent = co_await std::move(relay_request);
      if (sent.ec && sent.read_failed) co_return false;  // the user went away mid-request
      ErrorCode ec = sent.ec;
      if (!ec) {
        auto read_res = ReadResponseHead(res_p, is_head || is_connect);
        ec = co_await std::move(read_res);
      }
      if (!ec) break;
      DropBackend();
      if (reused && bodyless && attempt == 0) continue;
      log::Debugf("http vhost: proxy [%s]: no response: %v", route->proxy_name, Error::FromCode(ec));
      auto answer = Answer(BadGatewayResponse());
      co_await std::move(answer);
      co_return false;
    }

    // The response, after any interim (1xx) ones.
    for (;;) {
      const unsigned status = res_p->get().result_int();
      const bool interim = status >= 100 && status < 200 && status != 101;
      const bool tunnel = status == 101 || (is_connect && status >= 200 && status < 300);
      const bool response_keep_alive = res_p->get().keep_alive();
      auto relay_response = RelayMessage<false>(*backend_, backend_buf_, *res_p, user_, chunk_);
      const RelayOutcome got = co_await std::move(relay_response);
      if (got.ec) {
        log::Debugf("http vhost: proxy [%s]: relay response: %v", route->proxy_name, Error::FromCode(got.ec));
        if (!got.head_written) {
          auto answer = Answer(BadGatewayResponse());
          co_await std::move(answer);
        }
        co_return false;
      }
      if (interim) {
        auto read_res = ReadResponseHead(res_p, is_head || is_connect);
        const ErrorCode ec = co_await std::move(read_res);
        if (!ec) continue;
        auto answer = Answer(BadGatewayResponse());
        co_await std::move(answer);
        co_return false;
      }
      if (tunnel) {
        auto tunnel_relay = Tunnel();
        co_await std::move(tunnel_relay);
        co_return false;
      }
      // A body that ran to the service's end of stream ends the user's connection too:
      // that is how the user learns where it stops.
      const bool until_eof = res_p->need_eof();
      if (!response_keep_alive || until_eof) DropBackend();
      // A refused CONNECT may have had a body that was not read (see ReadResponseHead).
      if (!request_keep_alive || !response_keep_alive || until_eof || is_connect) {
        auto linger = LingerClose(user_);
        co_await std::move(linger);
        co_return false;
      }
      co_return true;
    }
  }

  // Reads the next response head from the work connection into a fresh parser, within
  // the time the service has to start answering. The answer to HEAD has no body, and
  // neither has the answer to CONNECT that opens a tunnel (a 101 has none by itself).
  Awaitable<ErrorCode> ReadResponseHead(std::optional<ResponseParser>& p, bool no_body) {
    p.emplace();
    p->header_limit(static_cast<std::uint32_t>(options_.max_head_bytes));
    p->body_limit(boost::none);
    if (no_body) p->skip(true);
    backend_->SetReadDeadline(After(options_.response_header_timeout));
    auto read = http::async_read_header(*backend_, backend_buf_, *p, kUseTuple);
    auto [ec, n] = co_await std::move(read);
    backend_->SetReadDeadline({});
    co_return ec;
  }

  void DropBackend() {
    if (backend_) backend_->Close();
    backend_.reset();
    backend_route_.reset();
    backend_buf_.consume(backend_buf_.size());
  }

  // After an upgrade: what both sides read ahead goes first, then bytes flow freely.
  Awaitable<void> Tunnel() {
    auto to_backend = Flush(user_buf_, *backend_);
    const ErrorCode up = co_await std::move(to_backend);
    if (up) co_return;
    auto to_user = Flush(backend_buf_, user_);
    const ErrorCode down = co_await std::move(to_user);
    if (down) co_return;
    auto join = net::JoinStreams(user_, *backend_);
    co_await std::move(join);
  }

  Awaitable<void> Answer(std::string response) {
    auto answer = AnswerAndClose(user_, std::move(response));
    co_await std::move(answer);
  }

  net::Conn& user_;
  const RouterOptions& options_;
  const RouteTable& routes_;
  std::function<Awaitable<Result<net::ConnPtr>>(const RouteConfig&)> open_;
  beast::flat_buffer user_buf_;
  beast::flat_buffer backend_buf_;
  pool::Buffer chunk_;
  net::ConnPtr backend_;
  RoutePtr backend_route_;
};

}  // namespace

Awaitable<void> HttpRouter::HandleConn(net::ConnPtr user) {
  net::Conn& conn = *user;
  HttpSession session(conn, options(), Routes(), [this, &conn](const RouteConfig& route) {
    return OpenWorkConn(route, conn);
  });
  auto run = session.Run();
  co_await std::move(run);
}

}  // namespace brindlow::ryxs::vhost
