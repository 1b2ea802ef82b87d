/*
 * Serves work connections as an HTTP forward proxy with optional credentials. Handle reads up to
 * seven bytes to see whether a connection opens with CONNECT, puts them back in front of the
 * stream, and then either runs the tunnel itself through ServeFirstConnect or gives the connection
 * to the ConnServer, whose callback is ServeHTTP. ServeHTTP loops over kept-alive requests and
 * passes plain ones to Forward, while a CONNECT that arrives there turns the connection into a
 * tunnel for good. Both ways check the credentials before they dial, and both read the same
 * constant Settings.
 */
#include "client/plugin/http_proxy.h"

#include <array>
#include <optional>
#include <chrono>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/url/parse.hpp>

#include "base/time.h"
#include "client/plugin/conn_server.h"
#include "client/plugin/http_exchange.h"
#include "client/plugin/http_text.h"
#include "client/plugin/proxy_auth.h"
#include "net/layer/join.h"
#include "net/proxy/prefixed_conn.h"
#include "net/tcp.h"
#include "net/wrap_conn.h"

namespace brindlow::plugin {

namespace {

namespace beast = boost::beast;
using namespace std::chrono_literals;

// Bounds the wait for the first bytes and for a request header, idle time between kept-alive
// requests included; bodies and tunnels run without it.
constexpr auto kHeaderReadTimeout = 60s;
constexpr auto kAuthFailDelay = 200ms;
constexpr std::uint32_t kHeaderLimit = kHttpHeaderLimit;
constexpr std::size_t kRelayBufferSize = 32 * 1024;
// Exactly what a successful CONNECT gets, 19 bytes.
constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 OK\r\n\r\n";

struct Settings {
  std::string user;
  std::string password;
  TcpDialer dial;
};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

Awaitable<void> DelayIf(ProxyAuth a) {
  if (a == ProxyAuth::kFailDelayed) co_await Sleep(kAuthFailDelay);
}

// Dials the "host:port" of a CONNECT request.
Awaitable<Result<net::ConnPtr>> DialTarget(const Settings& s, std::string authority) {
  // Splits "example.com:443" into the host and port 443; text that does not split ends here,
  // before any dial.
  auto hp = net::SplitHostPort(authority);
  if (!hp) co_return hp.error();
  co_return co_await s.dial(hp.value().first, hp.value().second);
}

// Joins the client with the target; bytes the client sent behind its request come first.
Awaitable<void> Tunnel(net::ConnPtr client, beast::flat_buffer& leftover, net::ConnPtr target) {
  // A client may send its first tunnel bytes, such as a TLS hello, right behind the CONNECT
  // header. They already sit in this buffer, and JoinStreams, which gets just the two connections,
  // would miss them.
  if (leftover.size() != 0) {
    auto [ec, n] = co_await asio::async_write(*target, leftover.data(), kUseTuple);
    if (ec) co_return;
    leftover.consume(n);
  }
  // Both connections belong to this coroutine's frame, so they live until the join ends.
  auto join = net::JoinStreams(*client, *target);
  co_await std::move(join);
}

// A CONNECT request read by Handle itself: it owns the connection to its end.
Awaitable<void> ServeFirstConnect(const Settings& s, net::ConnPtr conn) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  conn->SetReadDeadline(std::chrono::steady_clock::now() + kHeaderReadTimeout);
  // Takes just the header out of the buffer; whatever followed it stays there for Tunnel.
  auto [ec, n] = co_await http::async_read_header(*conn, buffer, parser, kUseTuple);
  (void)n;
  // Cleared before the result is looked at, so that neither the refusal nor the tunnel inherits
  // the header deadline.
  conn->SetReadDeadline(net::Deadline{});
  if (ec) co_return;  // the connection closes with its owner
  const auto& req = parser.get();
  const auto auth = CheckProxyAuth(s.user, s.password, req[http::field::proxy_authorization]);
  if (auth != ProxyAuth::kPass) {
    co_await DelayIf(auth);
    static constexpr std::string_view kRefused =
        "HTTP/1.1 407 Not authorized\r\nProxy-Authenticate: Basic\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(*conn, asio::buffer(kRefused), kUseTuple);
    co_return;
  }
  auto target = co_await DialTarget(s, std::string(req.target()));
  if (!target) {
    static constexpr std::string_view kBad =
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(*conn, asio::buffer(kBad), kUseTuple);
    co_return;
  }
  auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(kConnectEstablished), kUseTuple);
  (void)wn;
  if (wec) co_return;
  co_await Tunnel(std::move(conn), buffer, std::move(target).value());
}

// The upstream of a plain request: host and port of its absolute http:// URI and the
// request target to send there.
struct Upstream {
  std::string host;
  std::uint16_t port = 80;
  std::string target;
};

Result<Upstream> UpstreamOf(std::string_view uri) {
  auto u = boost::urls::parse_absolute_uri(uri);
  // A target such as "/a" has no scheme and fails this parse, hence the empty scheme in the
  // message.
  if (!u) return Error::New("unsupported protocol scheme \"\"");
  if (u->scheme() != "http") return Error::New("unsupported protocol scheme \"" + std::string(u->scheme()) + "\"");
  Upstream up;
  up.host = std::string(u->encoded_host_address());
  // Brackets belong to the URI syntax of an IPv6 address, not to the host that is dialed.
  if (up.host.size() > 1 && up.host.front() == '[' && up.host.back() == ']') up.host = up.host.substr(1, up.host.size() - 2);
  if (up.host.empty()) return Error::New("http: no Host in request URL");
  if (u->has_port()) {
    // port_number() also gives 0 for an empty port and for one too large for 16 bits, such as
    // 70000, so this check covers those too.
    if (u->port_number() == 0) return Error::New("invalid port in URL");
    up.port = u->port_number();
  }
  up.target = std::string(u->encoded_path());
  if (up.target.empty()) up.target = "/";
  if (u->has_query()) up.target += "?" + std::string(u->encoded_query());
  return up;
}

// One plain request: sends it upstream and the answer back. False when the client
// connection cannot go on.
Awaitable<bool> Forward(const Settings& s, net::Conn& client, beast::flat_buffer& client_buf,
                        http::request_parser<http::buffer_body>& rp, std::vector<char>& relay_buf) {
  auto& req = rp.get();
  auto upstream = UpstreamOf(req.target());
  if (!upstream) {
    // The connection ends with this answer, since the body of the request may still be unread.
    co_await WriteTextError(client, 500, upstream.error().text(), false);
    co_return false;
  }
  auto dialed = co_await s.dial(upstream.value().host, upstream.value().port);
  if (!dialed) {
    co_await WriteTextError(client, 500, dialed.error().text(), false);
    co_return false;
  }
  net::ConnPtr up = std::move(dialed).value();

  // The upstream gets the path and query, "/a?b=1", in place of the absolute URI a client sends to
  // a proxy.
  req.target(upstream.value().target);
  auto result = co_await Exchange(client, client_buf, rp, *up, relay_buf);
  // An error in unanswered still calls for an answer from here; otherwise go_on alone decides what
  // happens next.
  if (result.unanswered) co_await WriteTextError(client, 500, result.unanswered->text(), false);
  co_return result.go_on;
}

// The HTTP server's side: plain requests and CONNECT on a kept-alive connection.
Awaitable<void> ServeHTTP(std::shared_ptr<const Settings> s, net::ConnPtr conn, ContextPtr) {
  // Lives outside the loop, because one read may bring in the start of the next request, or of a
  // tunnel, along with the current header. The parser takes a single message and is made anew each
  // round.
  beast::flat_buffer buffer;
  std::vector<char> relay_buf(kRelayBufferSize);
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // Lifts Beast's default limit on request bodies; they are streamed through relay_buf and not
    // held in memory.
    parser.body_limit(boost::none);
    conn->SetReadDeadline(std::chrono::steady_clock::now() + kHeaderReadTimeout);
    auto [ec, n] = co_await http::async_read_header(*conn, buffer, parser, kUseTuple);
    (void)n;
    conn->SetReadDeadline(net::Deadline{});
    if (ec) {
      // Beast's own HTTP errors, such as a malformed header or one over the limit, get a 400. A
      // clean close between requests is end_of_stream, and a socket failure has another category:
      // both end without an answer.
      if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream) {
        static constexpr std::string_view kBadRequest =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad "
            "Request";
        co_await asio::async_write(*conn, asio::buffer(kBadRequest), kUseTuple);
      }
      co_return;
    }
    auto& req = parser.get();
    const auto auth = CheckProxyAuth(s->user, s->password, req[http::field::proxy_authorization]);
    if (auth != ProxyAuth::kPass) {
      co_await DelayIf(auth);
      // A body left unread would be taken for the next request: end the connection then.
      const bool go_on = req.keep_alive() && parser.is_done();
      HeaderList challenge{{"Proxy-Authenticate", "Basic"}};
      auto answer = WriteResponse(*conn, 407, std::move(challenge), std::string(), go_on);
      auto wrote = co_await std::move(answer);
      // wrote is an error code, so true means that the challenge did not get out.
      if (wrote || !go_on) co_return;
      continue;
    }
    if (req.method() == http::verb::connect) {
      auto target = co_await DialTarget(*s, std::string(req.target()));
      if (!target) {
        co_await WriteTextError(*conn, 400, std::string("Failed"), false);
        co_return;
      }
      auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(kConnectEstablished), kUseTuple);
      (void)wn;
      if (wec) co_return;
      // Gives the connection away, so the loop cannot go on after it; the buffer stays in this
      // frame until the tunnel ends.
      co_await Tunnel(std::move(conn), buffer, std::move(target).value());
      co_return;
    }
    if (!co_await Forward(*s, *conn, buffer, parser, relay_buf)) co_return;
  }
}

class HTTPProxy final : public Plugin {
 public:
  // The callback holds its own share of the settings and ServeHTTP takes that by value, so a
  // connection being served does not need the plugin to keep them alive.
  explicit HTTPProxy(Settings s)
      : settings_(std::make_shared<const Settings>(std::move(s))),
        server_(std::make_shared<ConnServer>([s = settings_](net::ConnPtr c, ContextPtr ctx) {
          return ServeHTTP(s, std::move(c), std::move(ctx));
        })) {}

  Error Close() override {
    server_->Close();
    return {};
  }
  std::string Name() const override { return "http_proxy"; }

  Awaitable<void> Handle(ContextPtr, ConnectionInfo info) override {
    auto conn = net::WrapReadWriteCloserConn(std::move(info.Conn), info.UnderlyingConn);
    std::array<char, 7> peek{};
    conn->SetReadDeadline(std::chrono::steady_clock::now() + kHeaderReadTimeout);
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(peek), kUseTuple);
    conn->SetReadDeadline(net::Deadline{});
    if (ec) {
      conn->Close();
      co_return;
    }
    // One read may give fewer than seven bytes. "CONN" alone does not count as CONNECT here and
    // goes to the server, whose loop handles that method too.
    std::string first(peek.data(), n);
    const bool connect = Upper(first) == "CONNECT";
    // Puts the peeked bytes back in front, so that either parser sees the request from its first
    // byte.
    auto replayed = net::proxy::WithPrefix(std::move(conn), std::move(first));
    if (!connect) {
      auto put = server_->PutConn(std::move(replayed));
      co_await std::move(put);
      co_return;
    }
    // Borrows the settings by reference, so the plugin must stay alive until this connection is
    // done.
    auto serve = ServeFirstConnect(*settings_, std::move(replayed));
    co_await std::move(serve);
  }

 private:
  // Must stay declared before server_: members are initialised in this order, and the server's
  // callback copies settings_.
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<ConnServer> server_;
};

}  // namespace

Result<std::shared_ptr<Plugin>> NewHTTPProxyPlugin(const PluginContext&, const config::v1::ClientPluginOptions& options) {
  const auto* o = dynamic_cast<const config::v1::HTTPProxyPluginOptions*>(&options);
  if (o == nullptr) return Error::New("http_proxy: wrong options");
  return NewHTTPProxy(o->HTTPUser, o->HTTPPassword, DefaultTcpDialer());
}

std::shared_ptr<Plugin> NewHTTPProxy(std::string user, std::string password, TcpDialer dial) {
  return std::make_shared<HTTPProxy>(Settings{std::move(user), std::move(password), std::move(dial)});
}

}  // namespace brindlow::plugin
