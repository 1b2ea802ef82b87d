// Fuzz entries of the proxy handshake readers: whatever a proxy sends must give a
// value or an error, and what is accepted must be self-consistent.
#include <string_view>

#include "fuzz_entries.h"
#include "net/proxy/http_connect.h"
#include "net/proxy/ntlm.h"
#include "net/proxy/socks5.h"

namespace brindlow::fuzz {

namespace {
std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

void FuzzSocks5Reply(const std::uint8_t* data, std::size_t size) {
  using namespace net::proxy;
  const std::string_view in = View(data, size);
  if (in.size() >= 1) (void)ParseSocks5MethodReply(in.substr(0, 2), (in[0] & 1) != 0);
  if (in.size() >= 2) (void)ParseSocks5UserPassReply(in.substr(0, 2));
  // The dialer reads the prefix, sizes the reply, then reads exactly that much.
  if (in.size() < socks5::kReplyPrefixSize) return;
  auto total = Socks5ReplySize(in.substr(0, socks5::kReplyPrefixSize));
  if (!total.ok()) return;
  if (*total < socks5::kReplyPrefixSize || *total > 4 + 1 + 255 + 2) __builtin_trap();
  if (in.size() < *total) return;
  auto reply = ParseSocks5Reply(in.substr(0, *total));
  if (!reply.ok()) __builtin_trap();  // a reply of the announced size always parses
}

void FuzzHttpConnectResponse(const std::uint8_t* data, std::size_t size) {
  using namespace net::proxy;
  const std::string_view in = View(data, size);
  auto head = ParseHttpResponseHead(in);
  if (!head.ok() || !head->has_value()) return;
  const HttpResponseHead& h = **head;
  if (h.head_size > in.size() || h.head_size > kHttpResponseReadLimit) __builtin_trap();
  if (h.status < 100 || h.status > 999) __builtin_trap();
  // The head's end does not move when more bytes follow it.
  std::string longer(in.substr(0, h.head_size));
  longer += "trailing";
  auto again = ParseHttpResponseHead(longer);
  if (!again.ok() || !again->has_value() || (*again)->head_size != h.head_size) __builtin_trap();
}

void FuzzNtlmChallenge(const std::uint8_t* data, std::size_t size) {
  using namespace net::proxy::ntlm;
  auto c = ParseChallenge(View(data, size));
  if (!c.ok()) return;
  if (c->target_info.size() > size || c->target_name.size() > size) __builtin_trap();
  auto msg = AuthenticateMessage(*c, "user", "password", "DOMAIN", 1, Bytes8{});
  if (!msg.ok()) return;
  // The NT response field must point inside the message and hold the blob.
  const std::string& m = *msg;
  const std::size_t len = std::uint8_t(m[20]) | std::uint8_t(m[21]) << 8;
  const std::size_t off = std::uint8_t(m[24]) | std::uint8_t(m[25]) << 8;
  if (off + len > m.size() || len != 16 + 28 + c->target_info.size() + 4) __builtin_trap();
}

}  // namespace brindlow::fuzz
