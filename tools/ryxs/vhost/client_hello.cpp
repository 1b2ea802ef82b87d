/*
 * Reads the server name out of the TLS records that open a connection, without taking part in the
 * handshake. ParseClientHello joins record payloads until the whole ClientHello is there,
 * ParseHelloBody walks its fields to the extensions, and ParseServerName validates and lowercases
 * the host. An empty optional means more bytes are needed, an error that more bytes cannot help.
 * No state is kept between calls, so each call needs the data from the first byte of the stream.
 */
#include "ryxs/vhost/client_hello.h"

#include <cstdint>
#include <set>

namespace brindlow::ryxs::vhost {

namespace {

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxRecordPayload = 16384;  // TLSPlaintext.length limit
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostNameType = 0;

Error Malformed(std::string_view what) { return Error::New("malformed client hello: " + std::string(what)); }

// A cursor over the ClientHello body; every read checks the bytes left.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool U8(std::uint8_t& v) {
    if (b_.empty()) return false;
    v = static_cast<std::uint8_t>(b_[0]);
    b_.remove_prefix(1);
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (b_.size() < 2) return false;
    // The casts to unsigned keep a byte of 0x80 or above from being sign-extended; 01 02 reads as
    // 258.
    v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(b_[0]) << 8 | static_cast<std::uint8_t>(b_[1]));
    b_.remove_prefix(2);
    return true;
  }
  bool Bytes(std::size_t n, std::string_view& out) {
    if (b_.size() < n) return false;
    // The result is a view into the parsed buffer, valid only as long as that buffer lives.
    out = b_.substr(0, n);
    b_.remove_prefix(n);
    return true;
  }
  // A vector with a length prefix of 1 or 2 bytes.
  bool Vec8(std::string_view& out) {
    std::uint8_t n = 0;
    return U8(n) && Bytes(n, out);
  }
  bool Vec16(std::string_view& out) {
    std::uint16_t n = 0;
    return U16(n) && Bytes(n, out);
  }
  bool Empty() const { return b_.empty(); }

 private:
  std::string_view b_;
};

// Refuses NUL, ':' and every non-ASCII byte, so an IPv6 literal fails while a dotted IPv4 address
// passes.
bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// server_name extension data (RFC 6066 §3): a non-empty list holding at most one host name.
Result<std::string> ParseServerName(std::string_view data) {
  Reader r(data);
  std::string_view list;
  if (!r.Vec16(list) || !r.Empty() || list.empty()) return Malformed("server name list");
  Reader names(list);
  std::string host;
  bool seen_host = false;
  while (!names.Empty()) {
    std::uint8_t type = 0;
    std::string_view name;
    if (!names.U8(type) || !names.Vec16(name)) return Malformed("server name entry");
    // Entries of another type are skipped; a list with none but these gives an empty host, like a
    // hello without the extension.
    if (type != kHostNameType) continue;
    if (seen_host) return Malformed("more than one host name");
    seen_host = true;
    if (name.empty() || name.size() > 255 || name.back() == '.') return Malformed("host name");
    for (char c : name) {
      if (!IsHostNameChar(c)) return Malformed("host name");
    }
    host.reserve(name.size());
    for (char c : name) host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return host;
}

// The ClientHello body (RFC 8446 §4.1.2, the same layout as TLS 1.0–1.2).
Result<std::string> ParseHelloBody(std::string_view body) {
  Reader r(body);
  std::uint16_t version = 0;
  std::string_view random, session_id, suites, compression;
  // The version is read only to step over it; its value is not checked.
  if (!r.U16(version) || !r.Bytes(32, random)) return Malformed("too short");
  if (!r.Vec8(session_id) || session_id.size() > 32) return Malformed("session id");
  if (!r.Vec16(suites) || suites.empty() || suites.size() % 2 != 0) return Malformed("cipher suites");
  if (!r.Vec8(compression) || compression.empty()) return Malformed("compression methods");
  if (r.Empty()) return std::string();  // no extensions, so no server name
  std::string_view extensions;
  if (!r.Vec16(extensions) || !r.Empty()) return Malformed("extensions length");
  Reader ext(extensions);
  std::set<std::uint16_t> seen;
  std::string server_name;
  while (!ext.Empty()) {
    std::uint16_t type = 0;
    std::string_view data;
    if (!ext.U16(type) || !ext.Vec16(data)) return Malformed("extension");
    // Also guarantees that server_name is set at most once.
    if (!seen.insert(type).second) return Malformed("repeated extension");
    if (type == kServerNameExtension) {
      auto name = ParseServerName(data);
      if (!name.ok()) return name.error();
      server_name = std::move(name).value();
    }
  }
  return server_name;
}

}  // namespace

Result<std::optional<ClientHelloInfo>> ParseClientHello(std::string_view data) {
  std::string message;  // handshake bytes gathered from the records so far
  std::size_t pos = 0;
  for (;;) {
    // pos never passes data.size(), because a record is consumed only when complete, so the
    // subtraction cannot wrap.
    if (data.size() - pos < kRecordHeader) return std::optional<ClientHelloInfo>();
    const auto* h = reinterpret_cast<const std::uint8_t*>(data.data() + pos);
    if (h[0] != kHandshakeRecord) return Error::New("not a TLS handshake");
    if (h[1] != 3) return Error::New("unsupported TLS record version");
    const std::size_t length = std::size_t(h[3]) << 8 | h[4];
    if (length == 0 || length > kMaxRecordPayload) return Malformed("record length");
    if (data.size() - pos - kRecordHeader < length) return std::optional<ClientHelloInfo>();
    message.append(data.substr(pos + kRecordHeader, length));
    pos += kRecordHeader + length;

    // The four-byte message header may itself be split over records.
    if (message.size() < 4) continue;
    const auto* m = reinterpret_cast<const std::uint8_t*>(message.data());
    if (m[0] != kClientHello) return Error::New("first handshake message is not a client hello");
    const std::size_t body = std::size_t(m[1]) << 16 | std::size_t(m[2]) << 8 | m[3];
    // Checked as soon as the length is known, so an oversized hello is refused without gathering
    // the rest of it.
    if (body > kMaxClientHelloBody) return Error::New("client hello too large");
    // A 512-byte body needs 516 bytes: with records of 300 and 216 the first leaves the message
    // short, so the loop takes the second, and pos, which counts the record headers too, ends at
    // 305 + 221 = 526.
    if (message.size() < 4 + body) continue;
    // The ClientHello must end with its record: the next handshake message would come
    // only after the server's answer.
    if (message.size() != 4 + body) return Malformed("data after the message");
    auto name = ParseHelloBody(std::string_view(message).substr(4));
    if (!name.ok()) return name.error();
    return std::optional<ClientHelloInfo>(ClientHelloInfo{std::move(name).value(), pos});
  }
}

}  // namespace brindlow::ryxs::vhost
