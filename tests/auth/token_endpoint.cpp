/*
 * Runs the two loopback servers that the OIDC tests talk to, each with an io_context on a thread
 * of its own. The token endpoint reads one request per connection, asks the test's handler for an
 * answer, records the request and then replies. The proxy accepts CONNECT, records the target and
 * copies bytes both ways. The records are shared with the test thread and guarded by a mutex. In
 * both, the accept loop is queued before the thread starts, and the thread is joined before the
 * rest is torn down.
 */
#include "auth/token_endpoint.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "base/asio.h"
#include "support/certs.h"

namespace brindlow::test {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Any other character counts as 0, so a malformed escape gives a wrong byte, not an error.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// One pass from left to right: "a%2Bb" gives 2*16+11 = 43, which is "+", and that plus is not
// looked at again and stays a plus. A "%" with fewer than two characters after it is copied as it
// is.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else out += s[i];
  }
  return out;
}

// Runs an io_context on a thread of its own until destroyed.
struct Loop {
  asio::io_context io;
  std::thread thread;
  void Start() {
    // run() returns once it has no work left, so something must be queued on io before this call.
    thread = std::thread([this] { io.run(); });
  }
  // Has to be called before the Loop is destroyed, since destroying a thread that is still
  // joinable ends the program. Once it returns, no coroutine runs any more and the owner's members
  // can go.
  void Stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// An empty body gives an empty map, a field without "=" gets an empty value, and of repeated names
// the last one wins.
std::map<std::string, std::string> ParseFormBody(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    std::size_t amp = body.find('&', start);
    std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = pair.find('=');
    // Splitting comes before unescaping, so an escaped "&" or "=" (%26, %3D) stays part of its
    // name or value.
    out[Unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Each call makes a folder from the process id and a random number, which lets a caller clean up
// by removing the parent of the returned path.
std::string WriteTempFile(const std::string& name, const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() /
             ("brindlow-auth-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before its path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// The handler runs on the loop's thread, not the test's. tls, handler, ssl and ca_file are set
// before that thread starts; seen changes while it runs and needs mu.
struct TokenEndpoint::Impl {
  bool tls;
  Handler handler;
  Loop loop;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  // Port 0 lets the system choose a free one. The socket listens from here on, so url() already
  // has the real port and early clients wait in the backlog.
  tcp::acceptor acceptor{loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string ca_file;
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;

  // Handles exactly one request and works on a plain socket as well as on a TLS stream.
  template <class Stream>
  Awaitable<void> Serve(Stream& stream) {
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, kUseTuple);
    if (ec) co_return;
    SeenRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.content_type = std::string(req[http::field::content_type]);
    r.authorization = std::string(req[http::field::authorization]);
    r.body = req.body();
    r.form = ParseFormBody(r.body);
    Answer a = handler(r);
    {
      // Recorded before the answer is written: a client that has its answer can count on finding
      // the request in Requests(). The handler has already run by now, outside the lock.
      std::lock_guard lock(mu);
      seen.push_back(std::move(r));
    }
    http::response<http::string_body> resp{static_cast<http::status>(a.status), 11};
    resp.set(http::field::content_type, a.content_type);
    // Goes with the single read above: the client must open a new connection for its next request.
    resp.set(http::field::connection, "close");
    resp.body() = a.body;
    resp.prepare_payload();
    co_await http::async_write(stream, resp, kUseTuple);
  }

  Awaitable<void> Connection(tcp::socket sock) {
    if (!tls) {
      co_await Serve(sock);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(sock), ssl);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (ec) co_return;  // the client refused our certificate
    co_await Serve(stream);
    // The result is ignored because the answer is out and the client may already have closed.
    co_await stream.async_shutdown(kUseTuple);
  }

  Awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow client does not hold up the next accept.
      asio::co_spawn(loop.io, Connection(std::move(sock)), asio::detached);
    }
  }
};

TokenEndpoint::TokenEndpoint(bool tls, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  impl_->handler = std::move(handler);
  CertPair cert = SelfSigned({"localhost"});
  impl_->ssl.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->ssl.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  // The certificate is self-signed, so the same PEM text also serves the client as its CA file.
  impl_->ca_file = WriteTempFile("ca.pem", cert.cert_pem);
  asio::co_spawn(impl_->loop.io, impl_->Accept(), asio::detached);
  impl_->loop.Start();
}

TokenEndpoint::~TokenEndpoint() {
  // The thread must be gone before impl_ is, as its coroutines use the members.
  impl_->loop.Stop();
  std::filesystem::remove_all(std::filesystem::path(impl_->ca_file).parent_path());
}

std::string TokenEndpoint::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://localhost:" +
         std::to_string(impl_->acceptor.local_endpoint().port()) + "/oauth/token";
}

std::string TokenEndpoint::ca_file() const { return impl_->ca_file; }

// Returns a copy made under the lock, so the caller can read it while more requests arrive.
std::vector<SeenRequest> TokenEndpoint::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

struct ConnectProxy::Impl {
  Loop loop;
  tcp::acceptor acceptor{loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mu;
  std::vector<std::string> tunnels;

  // Copies one direction until reading or writing fails. It then closes only the sending side of
  // the target, so the opposite direction can still deliver what is left.
  static Awaitable<void> Relay(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), kUseTuple);
      if (wec) break;
    }
    ErrorCode ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  Awaitable<void> Connection(tcp::socket client) {
    asio::streambuf head;
    auto [ec, n] = co_await asio::async_read_until(client, head, "\r\n\r\n", kUseTuple);
    if (ec) co_return;
    // The read may have fetched more than the header; n counts just the bytes up to and including
    // the blank line.
    std::string request(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    head.consume(n);
    // "CONNECT host:port HTTP/1.1"
    auto first = request.substr(0, request.find("\r\n"));
    // For "CONNECT localhost:443 HTTP/1.1" the spaces are at 7 and 21, so the target is the 13
    // characters from 8 on.
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (first.rfind("CONNECT ", 0) != 0 || sp1 == sp2) co_return;
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu);
      // Noted before resolving and connecting, so a target that cannot be reached is listed as
      // well.
      tunnels.push_back(target);
    }
    auto colon = target.rfind(':');
    tcp::resolver resolver(loop.io);
    auto [rec, results] =
        co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1), kUseTuple);
    if (rec) co_return;
    tcp::socket upstream(loop.io);
    for (const auto& e : results) {
      if (!e.endpoint().address().is_v4()) continue;  // the endpoint listens on 127.0.0.1 only
      auto [cec] = co_await upstream.async_connect(e.endpoint(), kUseTuple);
      if (!cec) break;
    }
    if (!upstream.is_open()) co_return;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(ok), kUseTuple);
    // Both directions use both sockets and either may finish first, so the sockets are shared; the
    // last coroutine to end closes them.
    auto shared_client = std::make_shared<tcp::socket>(std::move(client));
    auto shared_up = std::make_shared<tcp::socket>(std::move(upstream));
    asio::co_spawn(loop.io, [c = shared_client, u = shared_up]() -> Awaitable<void> { co_await Relay(*c, *u); },
                   asio::detached);
    co_await Relay(*shared_up, *shared_client);
  }

  Awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(loop.io, Connection(std::move(sock)), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->loop.io, impl_->Accept(), asio::detached);
  impl_->loop.Start();
}

ConnectProxy::~ConnectProxy() { impl_->loop.Stop(); }

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::vector<std::string> ConnectProxy::Tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

}  // namespace brindlow::test
