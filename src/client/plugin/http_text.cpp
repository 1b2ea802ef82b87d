/*
 * Builds a complete small answer in memory and writes it in one go; the text variant adds its
 * headers and newline and leaves the rest to the general one.
 */
#include "client/plugin/http_text.h"

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace brindlow::plugin {

namespace http = boost::beast::http;

Awaitable<ErrorCode> WriteResponse(net::Conn& conn, unsigned status, HeaderList headers, std::string body,
                                   bool keep_alive) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(status);
  for (const auto& [name, value] : headers) res.insert(name, value);
  res.body() = std::move(body);
  // Derives Content-Length from the body, so the body must be set before this.
  res.prepare_payload();
  // Depends on the version set above: for HTTP/1.1, false adds "Connection: close".
  res.keep_alive(keep_alive);
  auto [ec, n] = co_await http::async_write(conn, res, kUseTuple);
  (void)n;
  co_return ec;
}

Awaitable<ErrorCode> WriteTextError(net::Conn& conn, unsigned status, std::string text, bool keep_alive) {
  return WriteResponse(conn, status,
                       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                       text + "\n", keep_alive);
}

}  // namespace brindlow::plugin
