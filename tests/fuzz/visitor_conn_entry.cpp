/*
 * Decodes the input as a visitor connection message and puts it to the visitor check for four user
 * names against two proxies, one listing "bob" and one with "*". Undecodable input ends the run;
 * each acceptance is then checked again by hand.
 */
#include <string_view>

#include "auth/auth_key.h"
#include "fuzz_entries.h"
#include "msg/frame.h"
#include "ryxs/visitor_check.h"

namespace brindlow::fuzz {

void FuzzVisitorConn(const std::uint8_t* data, std::size_t size) {
  auto m = msg::DecodeBody(msg::kTypeNewVisitorConn, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return;
  const auto& v = std::get<msg::NewVisitorConn>(*m);
  const ryxs::SecretProxyInfo listed{"stcp", "sk", {"bob"}, "alice"};
  const ryxs::SecretProxyInfo open{"sudp", "sk", {"*"}, "alice"};
  constexpr std::int64_t kNow = 1700000000;
  for (std::string_view user : {"alice", "bob", "carol", ""}) {
    for (const auto* proxy : {&listed, &open}) {
      const bool accepted = !ryxs::CheckVisitorConn(v, *proxy, user, kNow, std::chrono::seconds(900));
      if (!accepted) continue;
      // Accepted only with the right key, close to our time, for an allowed user.
      if (v.SignKey != auth::GetAuthKey(proxy->secret_key, v.Timestamp)) __builtin_trap();
      // Both ends count as in range: with kNow at 1700000000, 1699999100 and 1700000900 pass.
      if (v.Timestamp < kNow - 900 || v.Timestamp > kNow + 900) __builtin_trap();
      if (proxy == &listed && user != "alice" && user != "bob") __builtin_trap();
    }
  }
}

}  // namespace brindlow::fuzz
