/*
 * Builds the text of a CONNECT request and parses the head of the answer, working on strings
 * alone. ParseHttpResponseHead can be called again on a growing buffer: it gives an error, an
 * empty optional while more bytes are needed, or a complete head whose head_size tells where the
 * following bytes start.
 */
#include "net/proxy/http_connect.h"

#include <charconv>

#include "base/strings.h"
#include "net/proxy/base64.h"

namespace brindlow::net::proxy {

namespace {

// The loop variable is unsigned because a signed char would make bytes from 0x80 up negative and
// count them as controls.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Refuses spaces too, so "Content-Length :" with a blank before the colon is a bad name.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

Error Malformed(std::string_view what) { return Error::New("malformed HTTP response from proxy: " + std::string(what)); }

}  // namespace

Result<std::string> BuildConnectRequest(const ConnectRequest& req) {
  // A space would end the target early in the request line, and a CR or LF would start a header of
  // its own.
  if (req.target.empty() || HasControl(req.target) || req.target.find(' ') != std::string::npos)
    return Error::New("invalid CONNECT target");
  if (HasControl(req.user_agent) || HasControl(req.proxy_authorization))
    return Error::New("invalid CONNECT header value");
  std::string out;
  out.reserve(128 + req.target.size() * 2 + req.proxy_authorization.size());
  out += "CONNECT " + req.target + " HTTP/1.1\r\n";
  out += "Host: " + req.target + "\r\n";
  if (!req.user_agent.empty()) out += "User-Agent: " + req.user_agent + "\r\n";
  if (!req.proxy_authorization.empty()) out += "Proxy-Authorization: " + req.proxy_authorization + "\r\n";
  out += "\r\n";
  return out;
}

std::string BasicProxyAuthorization(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  return "Basic " + EncodeBase64(plain);
}

std::vector<std::string_view> HttpResponseHead::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

Result<std::optional<HttpResponseHead>> ParseHttpResponseHead(std::string_view buf) {
  // A blank line that ends past the limit counts as absent, even when buf is longer than the
  // window.
  const std::string_view window = buf.substr(0, kHttpResponseReadLimit);
  const auto end = window.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (buf.size() >= kHttpResponseReadLimit)
      return Error::New("proxy response head exceeds " + std::to_string(kHttpResponseReadLimit) + " bytes");
    // Refuse early when the bytes so far cannot be the start of an HTTP response.
    const std::string_view proto = buf.substr(0, 5);
    // Compares only as many characters as have arrived: "HT" may still become "HTTP/" and waits,
    // "SS" fails at once.
    if (std::string_view("HTTP/").substr(0, proto.size()) != proto) return Malformed("not an HTTP response");
    return std::optional<HttpResponseHead>{};
  }

  HttpResponseHead head;
  head.head_size = end + 4;
  std::string_view rest = window.substr(0, end + 2);  // every line keeps its CRLF

  // Needs a non-empty rest that ends in CRLF, which the cut above ensures; otherwise find would
  // return npos and eol + 2 would wrap around.
  auto next_line = [&rest]() {
    const auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    return line;
  };

  // Status line: "HTTP/1.x SP 3DIGIT [SP reason]".
  std::string_view status_line = next_line();
  // The shortest valid line is "HTTP/1.1 200", 12 characters. The minor version at index 7 may be
  // any character.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ')
    return Malformed("bad status line");
  std::string_view code = status_line.substr(9, 3);
  if (status_line.size() > 12 && status_line[12] != ' ') return Malformed("bad status line");
  for (char c : code) {
    if (c < '0' || c > '9') return Malformed("bad status code");
  }
  head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // "099" passes the digit check but gives 99 and is refused here.
  if (head.status < 100) return Malformed("bad status code");
  if (status_line.size() > 13) head.reason = std::string(status_line.substr(13));

  while (!rest.empty()) {
    std::string_view line = next_line();
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return Malformed("folded header line");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return Malformed("header line without colon");
    std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return Malformed("bad header name");
    std::string_view value = TrimOws(line.substr(colon + 1));
    if (EqualFold(name, "Content-Length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value: "12x" stops early, "-1" does not parse and a number
      // beyond 64 bits is out of range.
      if (ec != std::errc() || p != value.data() + value.size() || value.empty()) return Malformed("bad Content-Length");
      // Repeated headers are accepted as long as they agree.
      if (head.content_length && *head.content_length != n) return Malformed("conflicting Content-Length");
      head.content_length = n;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      // Any coding but "identity" sets the flag, "gzip" included, and SkipBody then refuses the
      // body.
      if (!EqualFold(value, "identity")) head.chunked = true;
    }
    head.headers.emplace_back(std::string(name), std::string(value));
  }
  return std::optional<HttpResponseHead>{std::move(head)};
}

}  // namespace brindlow::net::proxy
