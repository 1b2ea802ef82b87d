/*
 * Passes HTTP requests from work connections on to one configured local service, with HTTP or
 * HTTPS on either side. ConnServer runs ServeConn for a connection, which ends TLS where the kind
 * asks for it and then either loops over HTTP/1.1 requests through ForwardOne or lets ServeHTTP2
 * start a ServeH2Stream per request. Both ways compare the Host with the TLS server name, apply
 * Rewrite and dial the local service anew for the request. The connections share one Settings,
 * whose buffer pool is the part that changes after Make has filled it.
 */
#include "client/plugin/reverse_proxy.h"

#include <mutex>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/log.h"
#include "client/plugin/conn_server.h"
#include "client/plugin/h2_server.h"
#include "client/plugin/http_exchange.h"
#include "client/plugin/http_text.h"
#include "net/canonical_host.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/tls_config.h"
#include "net/wrap_conn.h"

namespace brindlow::plugin {

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;

constexpr std::size_t kCopyBufferSize = 32 * 1024;
constexpr auto kDialTimeout = 30s;

// The part before the 2 is what the client speaks and the part after it what the local service
// speaks. The two predicates below test these sides separately, so a new kind must be placed in
// both as well as in KindName and Rewrite.
enum class Kind { kHTTP2HTTP, kHTTP2HTTPS, kHTTPS2HTTP, kHTTPS2HTTPS };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kHTTP2HTTP: return "http2http";
    case Kind::kHTTP2HTTPS: return "http2https";
    case Kind::kHTTPS2HTTP: return "https2http";
    case Kind::kHTTPS2HTTPS: return "https2https";
  }
  return "";
}

bool TerminatesTLS(Kind k) { return k == Kind::kHTTPS2HTTP || k == Kind::kHTTPS2HTTPS; }
bool LocalIsHTTPS(Kind k) { return k == Kind::kHTTP2HTTPS || k == Kind::kHTTPS2HTTPS; }

// Go's canonical header name: the first letter and every letter after a hyphen upper
// case, the others lower case; names with other than token characters stay as given.
std::string CanonicalHeaderKey(std::string name) {
  // The whole name is checked before a letter is changed, so a name with a space in it comes back
  // untouched and not half converted.
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
                                      std::string_view::npos)
      return name;
  }
  // "x-forwarded-FOR" becomes "X-Forwarded-For": upper is true at the start and again after each
  // hyphen.
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return name;
}

// Buffers for the copies, 32 KiB each, kept for reuse by later connections.
class BufferPool {
 public:
  std::vector<char> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::vector<char>(kCopyBufferSize);
    // Old contents are not cleared; the copies must send just the bytes they have put in
    // themselves.
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::vector<char> b) {
    std::lock_guard lock(mu_);
    // Holds at most 64 idle buffers, 64 x 32 KiB = 2 MiB; one returned beyond that is freed.
    if (free_.size() < 64) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<char>> free_;
};

// Shared by the plugin, its server callback and the running connections. Make fills it before the
// plugin exists; after that only the pool changes, under its own lock.
struct Settings {
  Kind kind;
  std::string local_addr;
  std::string host_rewrite;
  std::vector<std::pair<std::string, std::string>> set_headers;  // canonical names
  std::shared_ptr<asio::ssl::context> server_tls;                 // terminating kinds only
  std::shared_ptr<asio::ssl::context> local_tls;                  // towards a local HTTPS service
  BufferPool buffers;
};

// Hands the pool's buffer back however the holder ends.
class PooledBuffer {
 public:
  explicit PooledBuffer(BufferPool& pool) : pool_(pool), buf_(pool.Get()) {}
  // The pool is held by reference, so the Settings that contains it must outlive this object;
  // ServeH2Stream ensures that with its own shared_ptr.
  ~PooledBuffer() { pool_.Put(std::move(buf_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::vector<char>& get() { return buf_; }

 private:
  BufferPool& pool_;
  std::vector<char> buf_;
};

// ALPN for the terminating kinds: "h2" only when HTTP/2 is enabled, "http/1.1" always.
// A client that offers neither goes on without ALPN (HTTP/1.1).
constexpr unsigned char kProtocolsWithH2[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kProtocolsHTTP1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Picks the first name of our list that the client offers too, so our order decides: a client
// offering "http/1.1" and "h2" gets "h2" from the first list. N is the exact length, as these
// lists are length-prefixed names without a closing zero.
template <std::size_t N>
int SelectFrom(const unsigned char (&ours)[N], const unsigned char** out, unsigned char* outlen,
               const unsigned char* in, unsigned int inlen) {
  // OpenSSL sets this to a fallback even when nothing matches, so it reaches *out only after the
  // result is checked.
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, N, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

int SelectWithH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  return SelectFrom(kProtocolsWithH2, out, outlen, in, inlen);
}

int SelectHTTP1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  return SelectFrom(kProtocolsHTTP1, out, outlen, in, inlen);
}

// The IP of an address text ("1.2.3.4:5", "[::1]:5").
std::string IPOf(const net::Addr& a) {
  auto hp = net::SplitHostPort(a.address);
  // Text that does not split into host and port is used whole.
  return hp ? hp.value().first : a.address;
}

void Rewrite(const Settings& s, http::request<http::buffer_body>& req, const net::Addr& remote) {
  // Copies are needed: the lookups return views into the request's fields, which the erase below
  // would leave dangling.
  const std::string incoming_host(req[http::field::host]);
  const std::string xff(req["X-Forwarded-For"]);
  const std::string xfh(req["X-Forwarded-Host"]);
  const std::string xfp(req["X-Forwarded-Proto"]);
  for (auto name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) req.erase(name);
  switch (s.kind) {
    case Kind::kHTTP2HTTP:
      break;
    case Kind::kHTTP2HTTPS:
      if (!xff.empty()) req.set("X-Forwarded-For", xff);
      if (!xfh.empty()) req.set("X-Forwarded-Host", xfh);
      if (!xfp.empty()) req.set("X-Forwarded-Proto", xfp);
      break;
    case Kind::kHTTPS2HTTP:
    case Kind::kHTTPS2HTTPS: {
      const std::string ip = IPOf(remote);
      req.set("X-Forwarded-For", xff.empty() ? ip : xff + ", " + ip);
      req.set("X-Forwarded-Host", incoming_host);
      req.set("X-Forwarded-Proto", "https");
      break;
    }
  }
  // Comes after the switch, so X-Forwarded-Host still tells the host the client asked for.
  if (!s.host_rewrite.empty()) req.set(http::field::host, s.host_rewrite);
  // Runs last, so a configured header replaces one set above, Host included.
  for (const auto& [name, value] : s.set_headers) req.set(name, value);
}

// A Conn as the next layer of Asio's TLS stream, which wants a lowest layer.
class ConnRef {
 public:
  using executor_type = net::Conn::executor_type;
  using lowest_layer_type = ConnRef;
  // Borrows the Conn without owning it, so the Conn must outlive the TLS stream built over this.
  // The class names itself as lowest layer, as there is nothing below it that Asio could use.
  explicit ConnRef(net::Conn& c) : c_(&c) {}
  executor_type get_executor() { return c_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return c_->async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return c_->async_write_some(b, std::forward<Token>(t));
  }

 private:
  net::Conn* c_;
};

// Dials the local service; over TLS without checking its certificate for the
// kinds that lead to HTTPS.
Awaitable<Result<net::ConnPtr>> DialLocal(const Settings& s) {
  auto hp = net::SplitHostPort(s.local_addr);
  if (!hp) co_return hp.error();
  net::DialOptions opts;
  opts.timeout = kDialTimeout;
  // Gives the plain TCP connection whatever the kind; ForwardOne and ServeH2Stream put TLS over it
  // when LocalIsHTTPS says so.
  co_return co_await net::DialTcp(hp.value().first, hp.value().second, opts);
}

// One request to the local service on a connection of its own; the answer goes back.
Awaitable<ExchangeResult> ForwardOne(const Settings& s, net::Conn& client, beast::flat_buffer& buf,
                                     http::request_parser<http::buffer_body>& rp, std::vector<char>& relay_buf) {
  auto dialed = co_await DialLocal(s);
  // Nothing has gone to the client yet, so the error travels in the result and ServeConn turns it
  // into a 502.
  if (!dialed) co_return ExchangeResult{false, dialed.error()};
  net::ConnPtr local = std::move(dialed).value();
  if (!LocalIsHTTPS(s.kind)) co_return co_await Exchange(client, buf, rp, *local, relay_buf);
  // Declared after local, so the TLS stream is destroyed before the connection it points to.
  asio::ssl::stream<ConnRef> tls(ConnRef(*local), *s.local_tls);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (hec) co_return ExchangeResult{false, Error::FromCode(hec)};
  co_return co_await Exchange(client, buf, rp, tls, relay_buf);
}

// Headers of an HTTP/1.1 answer that concern its connection only and have no place in
// an HTTP/2 one.
bool ConnectionSpecific(std::string_view lower_name) {
  // Compares exactly, so the caller must pass the name in lower case, as ForwardH2 does.
  for (auto name : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te", "trailer"})
    if (lower_name == name) return true;
  return false;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One HTTP/2 request passed on to the local service as HTTP/1.1 and its answer passed
// back, both bodies streamed through the pooled buffer.
template <class Upstream>
Awaitable<Error> ForwardH2(H2Stream& st, http::request<http::buffer_body>& req, Upstream& up, std::vector<char>& buf) {
  {
    http::serializer<true, http::buffer_body> sr(req);
    auto [hec, hn] = co_await http::async_write_header(up, sr, kUseTuple);
    if (hec) co_return Error::FromCode(hec);
    // Each round sends one piece of the body. An empty read means its end: the round then has size
    // 0 and more set to false, which lets the serializer finish, with the last chunk if the body
    // is chunked.
    while (!sr.is_done()) {
      auto got = co_await st.ReadBody(std::span<char>(buf));
      if (!got.ok()) co_return got.error();
      auto& body = req.body();
      body.data = got.value() ? buf.data() : nullptr;
      body.size = got.value();
      body.more = got.value() != 0;
      auto [ec, n] = co_await http::async_write(up, sr, kUseTuple);
      // need_buffer says that the serializer has used up this piece and wants the next one; it is
      // no failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Error::FromCode(ec);
    }
  }
  boost::beast::flat_buffer up_buf;
  std::optional<http::response_parser<http::buffer_body>> resp;
  // The parser has to know of HEAD, since such an answer may carry a Content-Length with no body
  // behind it.
  auto read_header = ReadFinalResponseHeader(up, up_buf, resp, req.method() == http::verb::head);
  if (const ErrorCode ec = co_await std::move(read_header)) co_return Error::FromCode(ec);
  const auto& res = resp->get();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : res) {
    // HTTP/2 wants header names in lower case.
    auto name = Lower(f.name_string());
    if (!ConnectionSpecific(name)) headers.emplace_back(std::move(name), std::string(f.value()));
  }
  const unsigned status = res.result_int();
  // An answer without a Content-Length counts as having a body, even if that turns out empty; a
  // HEAD request, 204, 304 or a length of 0 means none.
  const bool has_body = req.method() != http::verb::head && status != 204 && status != 304 &&
                        !(resp->content_length() && *resp->content_length() == 0);
  // From here on the stream has its answer, so later failures return an empty Error: a real one
  // would make ServeH2Stream respond a second time with 502.
  if (Error err = st.Respond(status, headers, has_body)) co_return Error{};  // the client has gone
  if (!has_body) co_return Error{};
  while (!resp->is_done()) {
    auto& body = resp->get().body();
    body.data = buf.data();
    body.size = buf.size();
    auto [read_ec, n] = co_await http::async_read(up, up_buf, *resp, kUseTuple);
    const ErrorCode rec = read_ec == http::error::need_buffer ? ErrorCode{} : EndOfBodyAtTruncation(*resp, read_ec);
    // After the read body.size is the space left over: with 32768 bytes offered and 32000 left,
    // 768 have arrived. They are written before rec is looked at, so bytes that came ahead of a
    // failure still reach the client.
    const std::size_t got = buf.size() - body.size;
    if (got > 0) {
      auto write = st.WriteBody(std::span<const char>(buf.data(), got));
      if (Error err = co_await std::move(write)) co_return Error{};  // the client has gone
    }
    if (rec) {
      // The answer was cut short after it had begun: the client learns it by the reset.
      log::Warnf("http: proxy error: %v", Error::FromCode(rec));
      st.Reset();
      co_return Error{};
    }
  }
  st.EndBody();
  co_return Error{};
}

// Rebuilds the HTTP/2 request as an HTTP/1.1 one, checks its host, and runs it through ForwardH2
// on a fresh local connection. The parameters are taken by value because the coroutine may outlast
// its caller's copies.
Awaitable<void> ServeH2Stream(std::shared_ptr<Settings> s, std::shared_ptr<H2Stream> st, net::Addr remote,
                              std::string server_name) {
  std::string host = st->authority;
  http::request<http::buffer_body> req;
  req.version(11);
  req.method_string(st->method);
  req.target(st->path);
  std::string cookies;
  for (const auto& [name, value] : st->headers) {
    if (name == "host") {
      // The authority of the stream wins; a host field counts only when there is none.
      if (host.empty()) host = value;
    } else if (name == "cookie") {
      // HTTP/2 may split the cookie field; HTTP/1.1 wants it as one.
      cookies += (cookies.empty() ? "" : "; ") + value;
    } else {
      // insert, unlike set, keeps repeated fields of the same name.
      req.insert(CanonicalHeaderKey(name), value);
    }
  }
  // Crumbs "a=1" and "b=2" arrive here as "a=1; b=2".
  if (!cookies.empty()) req.set(http::field::cookie, cookies);
  req.set(http::field::host, host);
  // With no server name from the handshake there is nothing to compare. A name that cannot be made
  // canonical counts as a mismatch.
  if (!server_name.empty()) {
    auto sni = net::CanonicalHost(server_name);
    auto canonical = net::CanonicalHost(host);
    if (!sni || !canonical || sni.value() != canonical.value()) {
      static const std::string kText = "Misdirected Request\n";
      // Respond returns an Error, so the negation means that the headers were accepted.
      if (!st->Respond(421, {{"content-type", "text/plain; charset=utf-8"}, {"content-length", std::to_string(kText.size())}}, true)) {
        auto write = st->WriteBody(kText);
        co_await std::move(write);
        st->EndBody();
      }
      co_return;
    }
  }
  Rewrite(*s, req, remote);
  DropHopHeaders(req);
  // The framing is chosen after the hop headers are dropped: the client's length if it gave one,
  // chunked for a body of unknown length, and neither when there is no body.
  if (st->content_length) {
    req.content_length(*st->content_length);
  } else if (st->RequestHasBody()) {
    req.chunked(true);
  }
  auto dialed = co_await DialLocal(*s);
  if (!dialed) {
    log::Warnf("http: proxy error: %v", dialed.error());
    st->Respond(502, {}, false);
    co_return;
  }
  // Shared, because the abort callback below holds the connection too and must find it valid
  // whenever it runs. Closing it makes the pending reads and writes of the exchange fail.
  std::shared_ptr<net::Conn> local = std::move(dialed).value();
  // A stream the client resets ends the exchange at once.
  st->OnAbort([local] { local->Close(); });
  PooledBuffer relay(s->buffers);
  Error failed;
  if (!LocalIsHTTPS(s->kind)) {
    failed = co_await ForwardH2(*st, req, *local, relay.get());
  } else {
    asio::ssl::stream<ConnRef> tls(ConnRef(*local), *s->local_tls);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kUseTuple);
    failed = hec ? Error::FromCode(hec) : co_await ForwardH2(*st, req, tls, relay.get());
  }
  local->Close();
  // An error from ForwardH2 means that no answer has begun, so a 502 is still possible; a stream
  // the client reset gets none.
  if (failed && !st->Aborted()) {
    log::Warnf("http: proxy error: %v", failed);
    st->Respond(502, {}, false);
  }
}

Awaitable<void> ServeConn(std::shared_ptr<Settings> s, net::ConnPtr conn, ContextPtr ctx) {
  std::string server_name;
  if (TerminatesTLS(s->kind)) {
    // The handshake runs over the inner connection: its deadline bounds it.
    net::Conn* inner = conn.get();
    inner->SetDeadline(std::chrono::steady_clock::now() + 60s);
    auto tls = std::make_unique<net::TlsConn>(std::move(conn), *s->server_tls);
    auto err = co_await tls->ServerHandshake();
    inner->SetDeadline(net::Deadline{});
    if (err) co_return;
    server_name = tls->ServerName();
    const bool h2 = tls->NegotiatedProtocol() == "h2";
    conn = std::move(tls);
    if (h2) {
      // Read before conn is moved into ServeHTTP2; the callback carries copies of all it needs for
      // each stream.
      const net::Addr remote = conn->RemoteAddr();
      auto serve = ServeHTTP2(std::move(conn), std::move(ctx), [s, remote, server_name](std::shared_ptr<H2Stream> st) {
        return ServeH2Stream(s, std::move(st), remote, server_name);
      });
      co_await std::move(serve);
      co_return;
    }
  }
  const net::Addr remote = conn->RemoteAddr();
  beast::flat_buffer buf;
  // Leave the loop below by break and not by co_return, so that the buffer gets back to the pool
  // at the end.
  auto relay_buf = s->buffers.Get();
  for (;;) {
    // The parser is new for each request, while buf stays, since it may already hold the start of
    // the next one.
    http::request_parser<http::buffer_body> rp;
    rp.header_limit(kHttpHeaderLimit);
    rp.body_limit(boost::none);
    // The terminating kinds bound the wait for a request header; the others do not.
    if (TerminatesTLS(s->kind)) conn->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
    auto [ec, n] = co_await http::async_read_header(*conn, buf, rp, kUseTuple);
    (void)n;
    conn->SetReadDeadline(net::Deadline{});
    if (ec) break;
    auto& req = rp.get();
    if (!server_name.empty()) {
      auto sni = net::CanonicalHost(server_name);
      auto host = net::CanonicalHost(req[http::field::host]);
      if (!sni || !host || sni.value() != host.value()) {
        // An unread body would be taken for the next request, so the connection goes on only when
        // the parser is done.
        const bool go_on = req.keep_alive() && rp.is_done();
        auto answer = WriteTextError(*conn, 421, std::string("Misdirected Request"), go_on);
        auto wrote = co_await std::move(answer);
        if (wrote || !go_on) break;
        continue;
      }
    }
    Rewrite(*s, req, remote);
    auto result = co_await ForwardOne(*s, *conn, buf, rp, relay_buf);
    if (result.unanswered) {
      log::Warnf("http: proxy error: %v", *result.unanswered);
      // Closes the connection after the answer, since part of the request may still be unread.
      auto answer = WriteResponse(*conn, 502, HeaderList(), std::string(), false);
      co_await std::move(answer);
      break;
    }
    if (!result.go_on) break;
  }
  s->buffers.Put(std::move(relay_buf));
}

class ReverseProxy final : public Plugin {
 public:
  // The callback keeps its own share of the settings, so connections still being served do not
  // depend on the plugin object.
  explicit ReverseProxy(std::shared_ptr<Settings> s)
      : settings_(s), server_(std::make_shared<ConnServer>([s](net::ConnPtr c, ContextPtr ctx) {
          return ServeConn(s, std::move(c), std::move(ctx));
        })) {}

  Error Close() override {
    server_->Close();
    return {};
  }
  std::string Name() const override { return KindName(settings_->kind); }
  Awaitable<void> Handle(ContextPtr, ConnectionInfo info) override {
    std::optional<net::Addr> remote;
    // Only the terminating kinds put the client's address into X-Forwarded-For, so only they
    // replace the connection's remote address with the user's.
    if (TerminatesTLS(settings_->kind) && info.SrcAddr) remote = info.SrcAddr;
    auto put = server_->PutConn(net::WrapReadWriteCloserConn(std::move(info.Conn), info.UnderlyingConn, remote));
    co_await std::move(put);
  }

 private:
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<ConnServer> server_;
};

// Common part of the four factories; Options is the config type that belongs to the kind. Options
// of another type, or a certificate that cannot be loaded, give an error and no plugin. The last
// three parameters matter for the terminating kinds alone.
template <class Options>
Result<std::shared_ptr<Plugin>> Make(Kind kind, const config::v1::ClientPluginOptions& options,
                                     const std::string& crt = "", const std::string& key = "",
                                     bool enable_http2 = false) {
  const auto* o = dynamic_cast<const Options*>(&options);
  if (o == nullptr) return Error::New(std::string(KindName(kind)) + ": wrong options");
  auto s = std::make_shared<Settings>();
  s->kind = kind;
  s->local_addr = o->LocalAddr;
  s->host_rewrite = o->HostHeaderRewrite;
  // Names are made canonical once here, not for each request.
  for (const auto& [name, value] : o->RequestHeaders.Set) s->set_headers.emplace_back(CanonicalHeaderKey(name), value);
  if (TerminatesTLS(kind)) {
    auto tls = net::NewServerTLSConfig(crt, key, "");
    if (!tls) return Error::Wrap("gen TLS config error", tls.error());
    s->server_tls = std::move(tls).value();
    // The protocol list is fixed by the choice of callback, so the callback needs no argument.
    SSL_CTX_set_alpn_select_cb(s->server_tls->native_handle(), enable_http2 ? &SelectWithH2 : &SelectHTTP1, nullptr);
  }
  if (LocalIsHTTPS(kind)) {
    // The local service is the user's own, often with a certificate for nobody:
    // it is not checked.
    s->local_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    s->local_tls->set_verify_mode(asio::ssl::verify_none);
  }
  return std::shared_ptr<Plugin>(std::make_shared<ReverseProxy>(std::move(s)));
}

}  // namespace

Result<std::shared_ptr<Plugin>> NewHTTP2HTTPPlugin(const PluginContext&, const config::v1::ClientPluginOptions& o) {
  return Make<config::v1::HTTP2HTTPPluginOptions>(Kind::kHTTP2HTTP, o);
}

Result<std::shared_ptr<Plugin>> NewHTTP2HTTPSPlugin(const PluginContext&, const config::v1::ClientPluginOptions& o) {
  return Make<config::v1::HTTP2HTTPSPluginOptions>(Kind::kHTTP2HTTPS, o);
}

Result<std::shared_ptr<Plugin>> NewHTTPS2HTTPPlugin(const PluginContext&, const config::v1::ClientPluginOptions& o) {
  // Cast here as well as in Make, because the certificate paths and the HTTP/2 switch have to be
  // read before Make is called.
  const auto* opts = dynamic_cast<const config::v1::HTTPS2HTTPPluginOptions*>(&o);
  if (opts == nullptr) return Error::New("https2http: wrong options");
  // HTTP/2 is on unless the configuration turns it off.
  return Make<config::v1::HTTPS2HTTPPluginOptions>(Kind::kHTTPS2HTTP, o, opts->CrtPath, opts->KeyPath,
                                                   opts->EnableHTTP2.value_or(true));
}

Result<std::shared_ptr<Plugin>> NewHTTPS2HTTPSPlugin(const PluginContext&, const config::v1::ClientPluginOptions& o) {
  const auto* opts = dynamic_cast<const config::v1::HTTPS2HTTPSPluginOptions*>(&o);
  if (opts == nullptr) return Error::New("https2https: wrong options");
  return Make<config::v1::HTTPS2HTTPSPluginOptions>(Kind::kHTTPS2HTTPS, o, opts->CrtPath, opts->KeyPath,
                                                    opts->EnableHTTP2.value_or(true));
}

}  // namespace brindlow::plugin
