/*
 * Runs a router and its backends on one network thread while the test body acts as the user on
 * blocking sockets. When the router wants a work connection it calls Open, which notes the request
 * and dials the port that AddBackend stored for that proxy; ServeBackend accepts there and answers
 * according to the backend's kind. The port map and the list of requests are used from both
 * threads and are guarded by a mutex. A router must be started before routes are registered or its
 * port is read.
 */
#include "support/vhost_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/proxy/http_connect.h"
#include "base/log.h"
#include "net/tls.h"
#include "net/tls_config.h"

namespace brindlow::ryxs::vhost::test {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The next read reuses the buffer, so it starts only after async_write has sent all n bytes. End
// of stream arrives as an error and ends the loop.
Awaitable<void> EchoBytes(net::Conn& conn) {
  char buf[4096];
  for (;;) {
    auto read = conn.async_read_some(asio::buffer(buf), kUseTuple);
    auto [ec, n] = co_await std::move(read);
    if (ec) co_return;
    auto write = asio::async_write(conn, asio::buffer(buf, n), kUseTuple);
    auto [wec, wn] = co_await std::move(write);
    if (wec) co_return;
  }
}

// The buffer outlives each request because a read may also take in the start of the next one. The
// count restarts with each connection, so a report shows whether the router reused a connection.
Awaitable<void> ServeHttp(net::Conn& conn, std::string name, bool close_after_answer) {
  beast::flat_buffer buf;
  for (int count = 1;; ++count) {
    // A Beast parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    // 16 << 20 is 16 MiB. A larger body makes the read fail, which ends the connection without an
    // answer.
    parser.body_limit(16 << 20);
    auto read = http::async_read(conn, buf, parser, kUseTuple);
    auto [ec, n] = co_await std::move(read);
    log::Tracef("backend %s: request read: %v", name, ec.message());
    if (ec) co_return;
    auto& req = parser.get();
    if (req.target() == "/close-without-answer") co_return;
    if (req.find(http::field::upgrade) != req.end()) {
      static constexpr std::string_view kSwitch =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
      auto sw = asio::async_write(conn, asio::buffer(kSwitch.data(), kSwitch.size()), kUseTuple);
      auto [sec, sn] = co_await std::move(sw);
      if (sec) co_return;
      // Bytes sent right behind the upgrade request may already be in the buffer. EchoBytes reads
      // only from the connection, so they are echoed here first or they would be lost.
      if (buf.size() != 0) {
        auto early = asio::async_write(conn, buf.data(), kUseTuple);
        co_await std::move(early);
      }
      auto echo = EchoBytes(conn);
      co_await std::move(echo);
      co_return;
    }
    std::ostringstream report;
    report << "backend=" << name << "\n" << "conn_request=" << count << "\n";
    report << req.method_string() << " " << req.target() << "\n";
    for (const auto& f : req) report << f.name_string() << ": " << f.value() << "\n";
    report << "body_size=" << req.body().size() << "\n";
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    res.body() = report.str();
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays, the body goes
    auto write = http::async_write(conn, res, kUseTuple);
    auto [wec, wn] = co_await std::move(write);
    if (wec || !req.keep_alive() || close_after_answer) co_return;
  }
}

// Serves one line per connection. The shared context is held in the coroutine frame, so it lives
// as long as the TLS connection made from it.
Awaitable<void> ServeTls(net::ConnPtr conn, std::shared_ptr<asio::ssl::context> ctx, std::string name) {
  net::TlsConn tls(std::move(conn), *ctx);
  auto hs = tls.ServerHandshake();
  Error err = co_await std::move(hs);
  if (err) co_return;
  std::string line;
  auto read = asio::async_read_until(tls, asio::dynamic_buffer(line), '\n', kUseTuple);
  auto [ec, n] = co_await std::move(read);
  if (ec) co_return;
  // The read may take in more than one line; n counts up to and including the newline, so anything
  // after it is left out of the answer.
  const std::string answer = "tls backend=" + name + ": " + line.substr(0, n);
  auto write = asio::async_write(tls, asio::buffer(answer), kUseTuple);
  co_await std::move(write);
  // Sends close_notify, which marks the end of the answer for a client that reads until the end.
  // The result is ignored because the connection is dropped next anyway.
  auto shutdown = tls.async_shutdown(kUseTuple);
  co_await std::move(shutdown);
}

}  // namespace

VhostFixture::VhostFixture() : guard_(io_.get_executor()), backends_(io_.get_executor(), ctx_) {
  if (std::getenv("VHOST_TEST_DEBUG")) log::SetLevel(log::Level::Trace);
  tls_pair_ = brindlow::test::SelfSigned({"secure.example.com"});
  tls_cert_file_ = dir_.Write("backend.crt", tls_pair_.cert_pem);
  tls_key_file_ = dir_.Write("backend.key", tls_pair_.key_pem);
  // Started last, once the members and certificate files exist. The work guard keeps run() from
  // returning while there is nothing to do yet.
  thread_ = std::thread([this] { io_.run(); });
}

// Covers a fixture that is destroyed without TearDown: destroying a thread that was not joined
// would end the process.
VhostFixture::~VhostFixture() {
  if (!stopped_) TearDown();
}

// TearDown calls this even when no router was started, or when the test has stopped it already, so
// Stop and Wait must work on a stopped router too.
void VhostFixture::StopRouter() {
  if (!router_) return;
  OnIo([](Router* r) -> Awaitable<int> {
    r->Stop();
    co_await r->Wait();
    co_return 0;
  }(router_.get()));
}

// The order matters: the router goes first, while its backends still run, then the backends, and
// the thread is joined only after that, since OnIo needs it. The router object is destroyed last,
// when no coroutine can run on the network thread any more.
void VhostFixture::TearDown() {
  if (stopped_) return;
  stopped_ = true;
  StopRouter();
  OnIo([](VhostFixture* f) -> Awaitable<int> {
    for (auto& l : f->backend_listeners_) l->Close();
    f->backends_.StopAll();
    co_await f->backends_.Wait();
    co_return 0;
  }(this));
  guard_.reset();
  io_.stop();
  thread_.join();
  router_.reset();
}

// Port 0 lets the system choose a free port, so tests can run side by side; RouterPort() gives the
// chosen one.
void VhostFixture::Listen() {
  auto listener = net::TcpListener::Listen(io_.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  router_->Serve(std::move(listener).value());
}

// Routes belong to the current router. After StartRouter has replaced it, they have to be
// registered again.
void VhostFixture::Register(RouteConfig config) {
  auto err = router_->Routes().Register(std::move(config));
  ASSERT_FALSE(err) << err.text();
}

// The socket is listening before its port is stored, so a connection made before the accept task
// runs waits in the kernel's queue. Adding a second backend under the same name redirects later
// work connections to the new port.
void VhostFixture::AddBackend(const std::string& proxy_name, Backend kind) {
  auto listener = net::TcpListener::Listen(io_.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  auto shared = std::make_shared<net::TcpListener>(std::move(listener).value());
  {
    std::lock_guard lock(mu_);
    backend_ports_[proxy_name] = shared->Port();
  }
  backend_listeners_.push_back(shared);
  backends_.Spawn("backend " + proxy_name, [this, shared, proxy_name, kind](ContextPtr) {
    return ServeBackend(shared, proxy_name, kind);
  });
}

Awaitable<void> VhostFixture::ServeBackend(std::shared_ptr<net::TcpListener> listener, std::string name,
                                           Backend kind) {
  // Stays null for the other kinds; only the TLS branch uses it. One context serves all
  // connections of the backend.
  std::shared_ptr<asio::ssl::context> tls_ctx;
  if (kind == Backend::kTls) {
    auto ctx = net::NewServerTLSConfig(tls_cert_file_, tls_key_file_, "");
    if (!ctx.ok()) {
      ADD_FAILURE() << ctx.error().text();
      co_return;
    }
    tls_ctx = *ctx;
  }
  for (;;) {
    auto accept = listener->Accept();
    auto conn = co_await std::move(accept);
    if (!conn.ok()) co_return;
    // The shared holder lets the callback be copied without copying the connection. The coroutine
    // moves the connection out when it starts, so the callback can serve just once.
    auto holder = std::make_shared<net::ConnPtr>(std::move(conn).value());
    backends_.Spawn("backend conn", [holder, name, kind, tls_ctx](ContextPtr) -> Awaitable<void> {
      // Keeps the connection in this coroutine's frame while ServeHttp or EchoBytes uses it by
      // reference. ServeTls takes it over instead.
      net::ConnPtr c = std::move(*holder);
      if (kind == Backend::kHttp || kind == Backend::kHttpClosingAfterAnswer) {
        auto serve = ServeHttp(*c, name, kind == Backend::kHttpClosingAfterAnswer);
        co_await std::move(serve);
      } else if (kind == Backend::kEcho) {
        auto serve = EchoBytes(*c);
        co_await std::move(serve);
      } else {
        auto serve = ServeTls(std::move(c), tls_ctx, name);
        co_await std::move(serve);
      }
    });
  }
}

// The callback holds a bare pointer to the fixture, so the router must not call it after the
// fixture is gone.
OpenWorkConnFn VhostFixture::OpenFn() {
  return [this](std::string proxy_name, Endpoint src, Endpoint dst) {
    return Open(std::move(proxy_name), std::move(src), std::move(dst));
  };
}

// The request is noted before the port is looked up, so failed attempts appear in Opened() as
// well. Port 0 means that the proxy has no backend. The lock is released before the dial, because
// a mutex held across a suspension could block the test thread.
Awaitable<Result<net::ConnPtr>> VhostFixture::Open(std::string proxy_name, Endpoint src, Endpoint dst) {
  std::uint16_t port = 0;
  {
    std::lock_guard lock(mu_);
    opened_.push_back({proxy_name, src, dst});
    auto it = backend_ports_.find(proxy_name);
    if (it != backend_ports_.end()) port = it->second;
  }
  if (port == 0) co_return Error::New("proxy " + proxy_name + " has no work connection");
  auto dial = net::DialTcp("127.0.0.1", port);
  co_return co_await std::move(dial);
}

// Returns a copy made under the lock, since the network thread may still add entries.
std::vector<OpenRecord> VhostFixture::Opened() {
  std::lock_guard lock(mu_);
  return opened_;
}

int VhostFixture::OpenedCount(const std::string& proxy_name) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& o : opened_) n += o.proxy_name == proxy_name;
  return n;
}

// The receive time-out applies to each recv, not to a whole exchange. Failures are recorded
// without leaving early, as GoogleTest's fatal assertions cannot be used in a constructor.
UserConn::UserConn(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd_, 0);
  timeval tv{20, 0};  // a guard against a hang, not a measurement
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect failed";
}

UserConn::~UserConn() {
  if (fd_ >= 0) ::close(fd_);
}

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a closed
// connection into an error here instead of a signal that would kill the test program.
void UserConn::Send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send failed after " << sent << " bytes";
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

// Ends only the sending direction, so the answer can still be read.
void UserConn::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

// On this blocking socket EAGAIN means that the receive time-out passed, which fails the test. A
// reset only returns false, so ReadToEnd treats it like a normal close.
bool UserConn::Fill() {
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ADD_FAILURE() << "the router neither answered nor closed";
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Looks in the kept bytes before reading more, and searches all of them each time, so a marker
// split over two reads is found. With "abcafterxy" pending and the marker "after", it returns
// "abcafter" and keeps "xy".
std::string UserConn::ReadUntil(std::string_view marker) {
  for (;;) {
    auto at = pending_.find(marker);
    if (at != std::string::npos) {
      std::string out = pending_.substr(0, at + marker.size());
      pending_.erase(0, at + marker.size());
      return out;
    }
    if (!Fill()) {
      ADD_FAILURE() << "connection ended before \"" << marker << "\"; got: " << pending_;
      return std::exchange(pending_, std::string());
    }
  }
}

std::string UserConn::ReadToEnd() {
  while (Fill()) {
  }
  return std::exchange(pending_, std::string());
}

// Without the half-close the router sees no end of input, so a test can check that it closes on
// its own time-out.
std::string VhostFixture::Exchange(const std::string& request, bool half_close) {
  UserConn user(RouterPort());
  user.Send(request);
  if (half_close) user.CloseWrite();
  return user.ReadToEnd();
}

// A response without Content-Length counts as having no body, so any bytes after its head are
// parsed as the next head. On a parse failure the responses found so far are still returned.
std::vector<Response> VhostFixture::SplitResponses(const std::string& bytes) {
  std::vector<Response> out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto head = net::proxy::ParseHttpResponseHead(rest);
    if (!head.ok() || !head->has_value()) {
      ADD_FAILURE() << "not a response: " << rest.substr(0, 200);
      break;
    }
    const auto& h = **head;
    Response r;
    r.status = h.status;
    r.head = std::string(rest.substr(0, h.head_size));
    rest.remove_prefix(h.head_size);
    const std::size_t body = h.content_length ? static_cast<std::size_t>(*h.content_length) : 0;
    r.body = std::string(rest.substr(0, body));
    // A cut-off body can be shorter than its declared length, and removing more than remains would
    // be undefined behaviour.
    rest.remove_prefix(std::min(body, rest.size()));
    out.push_back(std::move(r));
  }
  return out;
}

// The command runs through a shell, so callers must quote the arguments themselves. Error messages
// are merged into the returned text, and -sS hides the progress meter but keeps those messages.
std::string VhostFixture::Curl(const std::string& args) {
  const std::string cmd = std::string(CURL_PROGRAM) + " -sS --max-time 20 " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run curl";
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Matches whole lines only: "body_size=1" is not found in "body_size=10". The newline put in front
// lets the first line match as well.
bool ReportHas(const std::string& report, const std::string& line) {
  return ("\n" + report).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace brindlow::ryxs::vhost::test
