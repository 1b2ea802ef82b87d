/*
 * Plays the server in a WebSocket connection over a plain net::Conn. RawAcceptWebSocket has to run
 * first: it reads the request head, answers it and leaves the connection at the first frame byte,
 * from where each ReadRawFrame call takes exactly one frame. Failed reads and writes come back as
 * errors in the Result.
 */
#include "support/raw_websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/strings.h"

namespace brindlow::test {

namespace {

// Hashes the key text exactly as sent, without decoding it. The 20 digest bytes become 28 base64
// characters and a closing NUL, which fit in out; n leaves the NUL out.
std::string AcceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

std::string HeaderValue(const std::string& head, const std::string& name) {
  // The search starts at the first line break, which skips the request line. On the blank line
  // that ends a head, pos + 2 reaches head.size() and the loop stops.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    if (auto colon = line.find(':'); colon != std::string::npos && EqualFold(line.substr(0, colon), name))
      return std::string(TrimSpace(line.substr(colon + 1)));
    pos = end;
  }
  return "";
}

Awaitable<Result<std::string>> RawAcceptWebSocket(net::Conn& conn, const std::string& then) {
  std::string head;
  char c;
  // Reading one byte at a time stops right after the blank line, so frames the client has already
  // sent stay in the connection for ReadRawFrame.
  while (!head.ends_with("\r\n\r\n")) {
    auto [ec, n] = co_await asio::async_read(conn, asio::buffer(&c, 1), kUseTuple);
    if (ec) co_return Error::FromCode(ec);
    head.push_back(c);
    if (head.size() > 8192) co_return Error::New("upgrade request too long");
  }
  const std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      AcceptKey(HeaderValue(head, "Sec-WebSocket-Key")) + "\r\n\r\n" + then;
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(response), kUseTuple);
  if (ec) co_return Error::FromCode(ec);
  co_return head;
}

Awaitable<Result<RawFrame>> ReadRawFrame(net::Conn& conn) {
  unsigned char h[2];
  auto [ec, n] = co_await asio::async_read(conn, asio::buffer(h), kUseTuple);
  if (ec) co_return Error::FromCode(ec);
  RawFrame f;
  f.fin = h[0] & 0x80;
  f.opcode = h[0] & 0x0f;
  f.masked = h[1] & 0x80;
  std::uint64_t len = h[1] & 0x7f;
  // 126 and 127 announce a length in the next 2 or 8 bytes, high byte first: 126 followed by 01 00
  // means 256.
  if (len >= 126) {
    unsigned char ext[8];
    const std::size_t size = len == 126 ? 2 : 8;
    auto [eec, en] = co_await asio::async_read(conn, asio::buffer(ext, size), kUseTuple);
    if (eec) co_return Error::FromCode(eec);
    len = 0;
    for (std::size_t i = 0; i < size; ++i) len = len << 8 | ext[i];
  }
  // Checked before the resize, so a huge announced length is refused without allocating memory for
  // it.
  if (len > (1u << 24)) co_return Error::New("frame too large for a test");
  unsigned char key[4] = {0, 0, 0, 0};
  if (f.masked) {
    auto [kec, kn] = co_await asio::async_read(conn, asio::buffer(key), kUseTuple);
    if (kec) co_return Error::FromCode(kec);
  }
  f.payload.resize(len);
  auto [pec, pn] = co_await asio::async_read(conn, asio::buffer(f.payload), kUseTuple);
  if (pec) co_return Error::FromCode(pec);
  for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  co_return f;
}

}  // namespace brindlow::test
