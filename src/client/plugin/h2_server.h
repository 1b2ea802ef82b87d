// The serving side of HTTP/2 (RFC 9113) on an accepted connection, for the plugins that
// terminate TLS and were asked for "h2" by the client (ALPN). nghttp2 does the framing,
// HPACK and flow control; this file drives it from the connection's executor and hands
// each request to a handler coroutine as an `H2Stream` whose bodies stream both ways in
// bounded memory: the request body by HTTP/2 flow control (a window is given back only
// once the handler has taken the bytes), the response body by waiting while too much of
// it is queued for the client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace brindlow::plugin {

class H2Session;

// One request and its response.
class H2Stream {
 public:
  H2Stream(std::weak_ptr<H2Session> session, std::int32_t id, const Executor& ex);

  // The request, complete once the handler runs: pseudo-headers apart, the other
  // headers with lower-case names as they came.
  std::string method, scheme, authority, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> content_length;  // as the client declared it
  bool RequestHasBody() const { return !request_ended_ || !request_body_.empty(); }

  // The next piece of the request body into buf: 0 at its end; an error when the
  // stream or the connection ended first.
  Awaitable<Result<std::size_t>> ReadBody(std::span<char> buf);

  // The response header; `headers` must not hold connection-specific fields. The
  // body follows through WriteBody and ends with EndBody, unless has_body is false.
  Error Respond(unsigned status, const std::vector<std::pair<std::string, std::string>>& headers, bool has_body);
  // Queues data for the client, first waiting while too much is queued.
  Awaitable<Error> WriteBody(std::span<const char> data);
  void EndBody();
  // Ends the stream with RST_STREAM (INTERNAL_ERROR): an answer that cannot be finished.
  void Reset();

  // Called once when the stream ends early (reset by the client, connection gone),
  // so the handler can drop what it waits on (its upstream connection).
  void OnAbort(std::function<void()> f) { on_abort_ = std::move(f); }
  bool Aborted() const { return aborted_; }

 private:
  friend class H2Session;
  void Wake();
  Awaitable<void> WaitForChange();
  void Abort();

  std::weak_ptr<H2Session> session_;
  std::int32_t id_;
  asio::steady_timer signal_;
  std::string request_body_;  // received, not yet read by the handler
  bool request_ended_ = false;
  std::string response_body_;  // queued for the client
  std::size_t response_sent_ = 0;  // bytes of response_body_ already taken by nghttp2
  bool response_ended_ = false;
  bool responded_ = false;
  bool aborted_ = false;
  std::function<void()> on_abort_;
};

using H2Handler = std::function<Awaitable<void>(std::shared_ptr<H2Stream>)>;

// Serves HTTP/2 on conn (already past TLS and ALPN) until the client goes, the
// connection fails or ctx is cancelled; each request runs handler in a task of its own.
Awaitable<void> ServeHTTP2(net::ConnPtr conn, ContextPtr ctx, H2Handler handler);

}  // namespace brindlow::plugin
