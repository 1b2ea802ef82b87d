// HTTP CONNECT: the request a client writes to a proxy and the reader of the
// proxy's answer. No I/O here; the dialers feed these from a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brindlow::net::proxy {

// The head of a proxy's answer is read through a buffer of this size; a head that
// does not fit is refused.
inline constexpr std::size_t kHttpResponseReadLimit = 4096;

struct ConnectRequest {
  std::string target;               // "host:port", request target and Host header
  std::string user_agent;           // header left out when empty
  std::string proxy_authorization;  // header left out when empty
};

// "CONNECT target HTTP/1.1" with its headers and the blank line. Fails when the
// target or a header value could break the request apart (control characters).
Result<std::string> BuildConnectRequest(const ConnectRequest& req);

// "Basic " + Base64(user ":" password).
std::string BasicProxyAuthorization(std::string_view user, std::string_view password);

struct HttpResponseHead {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::size_t head_size = 0;                                 // bytes up to and including the blank line
  std::optional<std::uint64_t> content_length;
  bool chunked = false;

  // Values of every header with this name (case-insensitive), in order.
  std::vector<std::string_view> Values(std::string_view name) const;
};

// Parses the response head at the start of `buf`. Returns no value while the
// blank line that ends the head has not arrived (more bytes are needed); fails on
// a malformed head or when the head does not fit in kHttpResponseReadLimit bytes.
Result<std::optional<HttpResponseHead>> ParseHttpResponseHead(std::string_view buf);

}  // namespace brindlow::net::proxy
