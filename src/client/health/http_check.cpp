/*
 * Probes a URL with a single GET over plain TCP and judges it by the status code. ParseTarget
 * splits the URL into what the dial needs and what the request needs; HTTPCheck then connects,
 * sends the request, reads the response header and drains the body. Dial, write and header errors
 * are returned wrapped with the URL.
 */
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "client/health/check.h"
#include "net/tcp.h"

namespace brindlow::health {

namespace http = boost::beast::http;

namespace {

struct Target {
  std::string host;  // without brackets, for dialling
  std::uint16_t port = 80;
  std::string authority;  // host[:port] as written, the default Host
  std::string path;       // path and query
};

Result<Target> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::New("parse \"" + url + "\": " + parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme() != "http") return Error::New("unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  Target t;
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = u.host_ipv6_address().to_string();
  } else {
    t.host = std::string(u.encoded_host());
  }
  if (t.host.empty()) return Error::New("no Host in request URL");
  if (u.has_port()) {
    // port_number also yields 0 for an empty port or one above 65535, so ":70000" is refused here
    // instead of falling back to 80.
    const auto port = u.port_number();
    if (port == 0) return Error::New("invalid port in \"" + url + "\"");
    t.port = port;
  }
  t.authority = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

}  // namespace

Awaitable<Error> HTTPCheck(std::string url, HeaderMap header) {
  if (url.empty()) co_return Error::New("Get \"\": unsupported protocol scheme \"\"");
  auto target = ParseTarget(url);
  if (!target.ok()) co_return Error::Wrap("Get \"" + url + "\"", target.error());

  net::DialOptions opts;
  opts.timeout = std::chrono::milliseconds(0);  // the monitor's deadline bounds the check
  auto dial = net::DialTcp(target->host, target->port, opts);
  auto dialled = co_await std::move(dial);
  if (!dialled.ok()) co_return Error::Wrap("Get \"" + url + "\"", dialled.error());
  net::ConnPtr conn = std::move(dialled).value();
  // Closes the connection on every return below. Declared after conn, it is destroyed first, so
  // its reference is still valid.
  struct Closer {
    net::Conn& c;
    ~Closer() { c.Close(); }
  } closer{*conn};

  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, target->path, 11};
  for (const auto& [name, value] : header) {
    if (name != "Host") req.set(name, value);
  }
  auto host = header.find("Host");
  // An empty configured Host counts as not set and falls back to the authority.
  req.set(http::field::host, host != header.end() && !host->second.empty() ? host->second : target->authority);
  // Set after the configured headers, so it replaces a Connection entry among them.
  req.set(http::field::connection, "close");

  auto [wec, wn] = co_await http::async_write(*conn, req, kUseTuple);
  (void)wn;
  if (wec) co_return Error::Wrap("Get \"" + url + "\"", Error::FromCode(wec));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  auto [hec, hn] = co_await http::async_read_header(*conn, buffer, parser, kUseTuple);
  (void)hn;
  if (hec) co_return Error::Wrap("Get \"" + url + "\"", Error::FromCode(hec));
  const unsigned status = parser.get().result_int();

  // Drain the body in small pieces (never kept); how it ends does not change the result.
  char scratch[4096];
  while (!parser.is_done()) {
    // Reading moves data and size forward, so both are reset each round. need_buffer only says
    // that scratch is full, and the loop goes on.
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    auto [bec, bn] = co_await http::async_read(*conn, buffer, parser, kUseTuple);
    (void)bn;
    if (bec && bec != http::error::need_buffer) break;
  }

  // Integer division: 204 gives 2 and passes, 301 gives 3 and fails.
  if (status / 100 != 2) {
    co_return Error::New("do http health check, StatusCode is [" + std::to_string(status) + "] not 2xx");
  }
  co_return Error{};
}

}  // namespace brindlow::health
