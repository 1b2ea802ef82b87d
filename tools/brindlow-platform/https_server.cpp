/*
 * Serves HTTPS with coroutines: an accept loop per listener hands each connection to a task of its
 * own, which does the TLS handshake and then reads a request, awaits the handler and writes the
 * reply, one request at a time. Call Listen before Start, since Start spawns loops only for the
 * listeners it finds. The accept loops and the connection tasks share Counts, which caps open
 * connections in all and per source. Stop closes the acceptors and cancels the context; Wait then
 * waits for the tasks to end.
 */
#include "https_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <unordered_map>

#include "base/log.h"
#include "source_key.h"

namespace brindlow::platform {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpsServer::Listener {
  explicit Listener(const Executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

// Open connections, in all and per source. Taken when a connection is accepted
// (before its task runs, so a burst of accepts cannot overshoot) and given back
// when the task that serves it has ended.
struct HttpsServer::Counts {
  std::size_t total = 0;
  std::unordered_map<std::string, std::size_t> by_source;  // at most `total` keys
};

// Holds one place in Counts for as long as it lives. It shares ownership of Counts, so it can
// still give the place back if the server object is gone first.
class HttpsServer::Slot {
 public:
  Slot(std::shared_ptr<Counts> counts, std::string source) : counts_(std::move(counts)), source_(std::move(source)) {
    ++counts_->total;
    ++counts_->by_source[source_];
  }
  ~Slot() {
    --counts_->total;
    // The entry is there: the constructor made it, and it is erased only when its last slot goes.
    // Erasing at zero keeps the map from growing with each source ever seen.
    auto it = counts_->by_source.find(source_);
    if (--it->second == 0) counts_->by_source.erase(it);
  }
  // A copy would give the same place back twice.
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::shared_ptr<Counts> counts_;
  std::string source_;
};

namespace {

std::string StatusReason(int status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// Nothing is escaped, so pass only texts without quotes, backslashes or control characters.
std::string JsonError(std::string_view code, std::string_view message) {
  return "{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}";
}

}  // namespace

HttpsServer::HttpsServer(Executor ex, ContextPtr parent, std::shared_ptr<asio::ssl::context> tls, Handler handler,
                         HttpLimits limits)
    : ex_(ex), ctx_(WithCancel(parent)), tls_(std::move(tls)), handler_(std::move(handler)), limits_(limits),
      tasks_(ex, ctx_), counts_(std::make_shared<Counts>()) {}

HttpsServer::~HttpsServer() = default;

// Binds and listens, but nothing is accepted until Start. With port 0 the system picks a port,
// which is why the bound one is returned.
Result<std::uint16_t> HttpsServer::Listen(const std::string& host, std::uint16_t port) {
  ErrorCode ec;
  // make_address reads numeric addresses only, so "localhost" is mapped to IPv4 loopback by hand
  // and other names are refused, not resolved.
  auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return Error::New("listen address must be an IP address: " + host);
  auto l = std::make_shared<Listener>(ex_);
  const tcp::endpoint ep(addr, port);
  l->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
  // error below.
  if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor.bind(ep, ec);
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Wrap("listen on " + host + ":" + std::to_string(port), Error::FromCode(ec));
  const std::uint16_t bound = l->acceptor.local_endpoint(ec).port();
  listeners_.push_back(l);
  return bound;
}

void HttpsServer::Start() {
  for (const auto& l : listeners_) {
    tasks_.Spawn("https accept", [this, l](ContextPtr ctx) { return AcceptLoop(l, std::move(ctx)); });
  }
}

// Closing the acceptors ends the pending accepts with an error; the loops then see a closed
// acceptor and return instead of pausing and trying again.
void HttpsServer::Stop() {
  for (auto& l : listeners_) {
    ErrorCode ignored;
    l->acceptor.close(ignored);
  }
  ctx_->Cancel();
  tasks_.StopAll();
}

Awaitable<void> HttpsServer::Wait() {
  // Otherwise a cancelled caller would make the next co_await throw before the tasks have ended.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await tasks_.Wait();
}

Awaitable<void> HttpsServer::AcceptLoop(std::shared_ptr<Listener> l, ContextPtr ctx) {
  while (!ctx->Done()) {
    auto [ec, sock] = co_await l->acceptor.async_accept(kUseTuple);
    if (ec) {
      if (ctx->Done() || !l->acceptor.is_open()) co_return;
      log::Warnf("https accept error: %s", ec.message());
      asio::steady_timer pause(ex_, std::chrono::milliseconds(100));  // e.g. out of descriptors: do not spin
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    ErrorCode rec;
    const auto remote = sock.remote_endpoint(rec);
    if (rec) {  // gone already
      sock.close(rec);
      continue;
    }
    std::string remote_ip = remote.address().to_string();
    // The per-source limit counts by this key, while the log and the handler get the address
    // itself.
    std::string source = SourceKey(remote_ip);
    const auto from_source = counts_->by_source.find(source);
    const std::size_t open_from_source = from_source == counts_->by_source.end() ? 0 : from_source->second;
    // The new connection is not counted yet, hence >=: with a limit of 8, the ninth is closed.
    // That happens before TLS, so the peer gets no HTTP reply.
    if (counts_->total >= limits_.max_connections || open_from_source >= limits_.max_connections_per_address) {
      log::Debugf("https connection from %s closed: too many connections open", remote_ip);
      ErrorCode ignored;
      sock.close(ignored);
      continue;
    }
    auto slot = std::make_shared<Slot>(counts_, std::move(source));
    auto holder = std::make_shared<tcp::socket>(std::move(sock));
    // Serve is not given the slot; the lambda's capture is what keeps the place taken.
    tasks_.Spawn("https connection", [this, holder, slot, remote_ip](ContextPtr c) {
      return Serve(holder, remote_ip, std::move(c));
    });
  }
}

// The socket comes type-erased and must really be a tcp::socket, as AcceptLoop passes it; the cast
// does not check.
Awaitable<void> HttpsServer::Serve(std::shared_ptr<void> socket, std::string remote_ip, ContextPtr ctx) {
  auto& sock = *std::static_pointer_cast<tcp::socket>(socket);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *tls_);
  // A stop closes the socket, which ends whatever is pending on it.
  auto stop_reg = ctx->OnCancel(ex_, [&stream] { beast::get_lowest_layer(stream).close(); });

  // One deadline for the whole handshake, so a peer that sends a byte now and then cannot stretch
  // it.
  beast::get_lowest_layer(stream).expires_after(limits_.handshake);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  if (hec) {
    log::Debugf("https connection from %s: handshake failed: %s", remote_ip, hec.message());
    co_return;
  }
  // Lives outside the loop because a read may already take in the start of the next request, which
  // has to be kept for the next round.
  beast::flat_buffer buffer(limits_.header_bytes + limits_.body_bytes);
  for (int served = 0; served < limits_.max_requests_per_connection && !ctx->Done(); ++served) {
    // A parser handles one message only, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    parser.body_limit(limits_.body_bytes);
    // The first request gets the request time; later ones may idle a while first.
    beast::get_lowest_layer(stream).expires_after(served == 0 ? limits_.request : limits_.idle);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    (void)n;
    HttpReply reply;
    bool keep_alive = false;
    // The peer has left or run out of time, or the server is stopping: there is nobody to answer.
    if (rec == http::error::end_of_stream || rec == asio::ssl::error::stream_truncated ||
        rec == beast::error::timeout || rec == asio::error::operation_aborted || rec == asio::error::eof ||
        rec == asio::error::connection_reset) {
      break;
    }
    // The error replies leave keep_alive false. The unread rest of such a message would otherwise
    // be parsed as the next request.
    if (rec == http::error::body_limit) {
      reply = {413, JsonError("RYXC_CONFIG_BAD_REQUEST", "request body is too large")};
    } else if (rec == http::error::header_limit) {
      reply = {431, JsonError("RYXC_CONFIG_BAD_REQUEST", "request header is too large")};
    } else if (rec) {
      log::Debugf("https request from %s unreadable: %s", remote_ip, rec.message());
      reply = {400, JsonError("RYXC_CONFIG_BAD_REQUEST", "malformed HTTP request")};
    } else {
      // With a maximum of 3, the third request has served == 2, and 3 < 3 is false.
      auto req = parser.release();
      // The last request a connection may carry is answered with "Connection: close".
      keep_alive = req.keep_alive() && served + 1 < limits_.max_requests_per_connection;
      HttpRequest in{std::string(req.method_string()), std::string(req.target()),
                     std::string(req[http::field::content_type]), std::move(req.body()), remote_ip};
      // The handler may take a while (password check); the peer's clock is paused meanwhile.
      beast::get_lowest_layer(stream).expires_never();
      auto handled = handler_(std::move(in));
      reply = co_await std::move(handled);
    }
    // 11 is Beast's notation for HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.reason(StatusReason(reply.status));
    res.set(http::field::server, "brindlow-platform");
    res.set(http::field::content_type, reply.content_type);
    // A reply may carry a configuration and a capability, which no cache should keep.
    res.set(http::field::cache_control, "no-store");
    if (reply.retry_after > 0) res.set(http::field::retry_after, std::to_string(reply.retry_after));
    res.keep_alive(keep_alive);
    res.body() = std::move(reply.body);
    // Sets Content-Length from the body, so it has to follow the assignment.
    res.prepare_payload();
    // Ends the pause set for the handler; a peer that stops reading cannot hold the task for good.
    beast::get_lowest_layer(stream).expires_after(limits_.write);
    auto [wec, wn] = co_await http::async_write(stream, res, kUseTuple);
    (void)wn;
    if (wec || !keep_alive) break;
  }
  // A stop has closed the socket, so a TLS goodbye could not be sent.
  if (ctx->Done()) co_return;
  // The shutdown also waits for the peer's answer, hence the short limit. Its outcome changes
  // nothing, as the connection ends either way.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  auto [sec] = co_await stream.async_shutdown(kUseTuple);
  (void)sec;
}

}  // namespace brindlow::platform
