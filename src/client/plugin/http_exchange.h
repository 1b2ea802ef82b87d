// One HTTP request passed on to an upstream connection and its answer passed back,
// bodies streamed: what the forward proxy and the reverse proxies share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include "base/error.h"
#include "client/plugin/http_relay.h"

namespace brindlow::plugin {

inline constexpr std::uint32_t kHttpHeaderLimit = 1u << 20;

// Headers that concern one hop only and never travel on.
inline void DropHopHeaders(http::fields& f) {
  for (auto name : {"Proxy-Connection", "Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                    "Trailer", "Transfer-Encoding", "Upgrade", "Keep-Alive"})
    f.erase(name);
}

// Reads the header of the upstream's final answer into resp, passing over interim
// (1xx) answers, which say nothing final. An answer to HEAD has no body to read.
template <class Upstream>
Awaitable<ErrorCode> ReadFinalResponseHeader(Upstream& up, boost::beast::flat_buffer& up_buf,
                                             std::optional<http::response_parser<http::buffer_body>>& resp,
                                             bool head) {
  ErrorCode ec;
  do {
    resp.emplace();
    resp->header_limit(kHttpHeaderLimit);
    resp->body_limit(boost::none);
    if (head) resp->skip(true);
    auto [rec, n] = co_await http::async_read_header(up, up_buf, *resp, kUseTuple);
    (void)n;
    ec = rec;
  } while (!ec && resp->get().result_int() / 100 == 1);
  co_return ec;
}

struct ExchangeResult {
  bool go_on = false;  // the client connection may carry another request
  // Set when the exchange failed before anything of an answer reached the client:
  // the caller answers with its error status.
  std::optional<Error> unanswered;
};

// The request header has been read (rp) and rewritten for the upstream except for
// its hop-by-hop headers, which go here. The body follows as it comes; an answer
// without a length goes on chunked.
template <class Upstream>
Awaitable<ExchangeResult> Exchange(net::Conn& client, boost::beast::flat_buffer& client_buf,
                                   http::request_parser<http::buffer_body>& rp, Upstream& up,
                                   std::vector<char>& relay_buf) {
  auto& req = rp.get();
  const bool keep_alive = req.keep_alive();
  const bool chunked = rp.chunked();
  const bool head = req.method() == http::verb::head;
  if (boost::beast::iequals(req[http::field::expect], "100-continue")) {
    // The body is about to be read: let the client send it.
    req.erase(http::field::expect);
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kContinue), kUseTuple);
    (void)n;
    if (ec) co_return ExchangeResult{};
  }
  DropHopHeaders(req);
  if (chunked) req.chunked(true);
  {
    http::serializer<true, http::buffer_body> sr(req);
    auto sent = co_await RelayMessage<true>(client, client_buf, rp, up, sr, relay_buf);
    if (sent) {
      // A request the client cut short has nobody to answer.
      if (!rp.is_done()) co_return ExchangeResult{};
      co_return ExchangeResult{false, Error::FromCode(sent)};
    }
  }

  boost::beast::flat_buffer up_buf;
  std::optional<http::response_parser<http::buffer_body>> resp;
  auto read_header = ReadFinalResponseHeader(up, up_buf, resp, head);
  const ErrorCode ec = co_await std::move(read_header);
  if (ec) co_return ExchangeResult{false, Error::FromCode(ec)};
  auto& res = resp->get();
  const unsigned status = res.result_int();
  const bool has_body = !head && status != 204 && status != 304;
  DropHopHeaders(res);
  res.version(11);
  // A body that ends with the upstream connection goes on chunked to a client that
  // can keep its connection, else the client connection ends with it.
  bool go_on = keep_alive;
  if (has_body && !resp->content_length()) {
    if (req.version() >= 11) {
      res.chunked(true);
    } else {
      go_on = false;
    }
  }
  res.keep_alive(go_on);
  http::serializer<false, http::buffer_body> sr(res);
  auto relayed = co_await RelayMessage<false>(up, up_buf, *resp, client, sr, relay_buf);
  co_return ExchangeResult{!relayed && go_on, std::nullopt};
}

}  // namespace brindlow::plugin
