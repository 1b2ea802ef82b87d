// The upgrade handshake runs on Beast's HTTP parser and serializer; the frames after it
// are our own layer (websocket_conn), so a cancelled read, a deadline or the peer's
// half-close leave the connection usable as every Conn must.
#include "net/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "net/websocket_conn.h"

namespace brindlow::net {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// An upgrade request or response head larger than this is refused.
constexpr std::size_t kMaxHandshakeHead = 8 * 1024;
// Room for the head plus frames the peer sent right behind it.
constexpr std::size_t kHandshakeBuffer = 16 * 1024;
// Fixed by RFC 6455: both sides must append the same text, or the accept values differ and the
// handshake fails.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Base64(const unsigned char* data, std::size_t n) {
  // Four characters for every three bytes begun: 16 bytes give 24, a 20-byte SHA-1 digest gives
  // 28. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  return out;
}

// Sec-WebSocket-Accept for a key: base64(SHA-1(key + GUID)).
std::string AcceptValue(std::string_view key) {
  std::string in(key);
  in += kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  return Base64(digest, len);
}

// A valid key is the base64 of 16 bytes: 22 characters and "==".
bool IsValidKey(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  unsigned char raw[18];
  // EVP_DecodeBlock counts the padding as zero bytes, so 24 characters decode to 18 bytes, not 16,
  // and raw needs that room. Bad characters make it return -1. The length check above keeps the
  // write within raw.
  return EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24) == 18;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char, and header bytes come
           // from the peer.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// True when the comma-separated header value lists `token` (any case).
bool HasToken(std::string_view value, std::string_view token) {
  // Compares whole items, not substrings. For "keep-alive, Upgrade" the first item fails, the
  // prefix up to the comma is cut, and " Upgrade" matches "upgrade" once trimmed.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

template <class Fields>
bool IsUpgrade(const Fields& f) {
  // Serves requests and responses alike. A missing header reads as an empty value, in which
  // HasToken finds nothing.
  return HasToken(f[http::field::upgrade], "websocket") && HasToken(f[http::field::connection], "upgrade");
}

// Views the bytes read beyond the HTTP head, which already belong to the frame layer. The view
// borrows from the buffer; WebSocketConn copies it in its constructor, before the handshake
// coroutine ends and frees the buffer.
std::span<const std::uint8_t> Rest(const beast::flat_buffer& b) {
  return {static_cast<const std::uint8_t*>(b.data().data()), b.size()};
}

Error ClientError(std::string text) { return Error::New("websocket handshake: " + std::move(text)); }
Error ServerError(std::string text) { return Error::New("websocket accept: " + std::move(text)); }

}  // namespace

Awaitable<Result<ConnPtr>> WebSocketClient(ConnPtr inner, std::string host, std::string path) {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    inner->Close();
    co_return ClientError("no random bytes for the key");
  }
  // A fresh key for each handshake; its 24 characters have the form IsValidKey demands on the
  // server side.
  const std::string key = Base64(nonce, sizeof nonce);

  http::request<http::empty_body> req{http::verb::get, path, 11};
  req.set(http::field::host, host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::origin, "http://" + host);
  auto [wec, wn] = co_await http::async_write(*inner, req, kUseTuple);
  if (wec) {
    inner->Close();
    co_return Error::Wrap("websocket handshake", Error::FromCode(wec));
  }

  beast::flat_buffer buffer(kHandshakeBuffer);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxHandshakeHead);
  // A 101 answer has no body; any other is refused from its head alone.
  parser.skip(true);
  auto [rec, rn] = co_await http::async_read_header(*inner, buffer, parser, kUseTuple);
  if (rec) {
    inner->Close();
    co_return Error::Wrap("websocket handshake", Error::FromCode(rec));
  }
  const auto& res = parser.get();
  Error bad;
  // The status comes first, so a plain HTTP refusal is reported with the server's own code and
  // reason. The accept value is checked last: it shows that the answer was computed from this key.
  if (res.result() != http::status::switching_protocols) {
    bad = ClientError("bad status " + std::to_string(res.result_int()) + " " + std::string(res.reason()));
  } else if (!IsUpgrade(res)) {
    bad = ClientError("the answer is not an upgrade to websocket");
  } else if (res[http::field::sec_websocket_accept] != AcceptValue(key)) {
    bad = ClientError("wrong Sec-WebSocket-Accept");
  }
  if (bad) {
    inner->Close();
    co_return bad;
  }
  // `true` selects the client role: outgoing frames are masked and incoming ones are expected
  // unmasked.
  co_return NewWebSocketConn(std::move(inner), true, Rest(buffer));
}

Awaitable<Result<ConnPtr>> WebSocketServer(ConnPtr inner, WebSocketRequest* request) {
  beast::flat_buffer buffer(kHandshakeBuffer);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxHandshakeHead);
  parser.body_limit(0);
  auto [rec, rn] = co_await http::async_read(*inner, buffer, parser, kUseTuple);
  // A head that is malformed or too large ends here without an HTTP answer; the error responses
  // below are for requests that could be parsed.
  if (rec) {
    inner->Close();
    co_return Error::Wrap("websocket accept", Error::FromCode(rec));
  }
  const auto& req = parser.get();
  // Filled before the checks, so the caller can see what was asked for even when the upgrade is
  // refused. The strings are copies because req lives in the local parser.
  if (request != nullptr) {
    request->target = std::string(req.target());
    request->host = std::string(req[http::field::host]);
    request->origin = std::string(req[http::field::origin]);
  }

  // A view into the parser's request; the parser must outlive the AcceptValue call near the end.
  const std::string_view key = req[http::field::sec_websocket_key];
  http::response<http::empty_body> res;
  res.version(11);
  Error bad;
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1 and 10 is refused.
  if (req.method() != http::verb::get || req.version() < 11) {
    bad = ServerError("not a GET request of HTTP/1.1");
  } else if (!IsUpgrade(req)) {
    bad = ServerError("not an upgrade to websocket");
  } else if (req[http::field::sec_websocket_version] != "13") {
    bad = ServerError("unsupported version \"" + std::string(req[http::field::sec_websocket_version]) + "\"");
    // Answers 426 and names the supported version, so the client can learn what to offer.
    res.result(http::status::upgrade_required);
    res.set(http::field::sec_websocket_version, "13");
  } else if (!IsValidKey(key)) {
    bad = ServerError("invalid Sec-WebSocket-Key");
  }
  if (bad) {
    // A response starts out as 200 OK, so each refusal other than the version one must be turned
    // into a 400 here.
    if (res.result() != http::status::upgrade_required) res.result(http::status::bad_request);
    res.set(http::field::connection, "close");
    res.content_length(0);
    // The result of the write is ignored: the connection closes and `bad` is returned whether or
    // not the client got the answer.
    co_await http::async_write(*inner, res, kUseTuple);
    inner->Close();
    co_return bad;
  }

  res.result(http::status::switching_protocols);
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::sec_websocket_accept, AcceptValue(key));
  // The 101 must be written in full before the frame layer takes over inner, or a frame could get
  // ahead of it.
  auto [wec, wn] = co_await http::async_write(*inner, res, kUseTuple);
  if (wec) {
    inner->Close();
    co_return Error::Wrap("websocket accept", Error::FromCode(wec));
  }
  co_return NewWebSocketConn(std::move(inner), false, Rest(buffer));
}

}  // namespace brindlow::net
