#include "client_hello_entry.h"

#include <string_view>

#include "ryxs/vhost/client_hello.h"

namespace brindlow::fuzz {

void FuzzClientHello(const std::uint8_t* data, std::size_t size) {
  using ryxs::vhost::ParseClientHello;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = ParseClientHello(in);
  if (!r.ok() || !r->has_value()) return;
  const auto& hello = **r;
  if (hello.consumed == 0 || hello.consumed > in.size() || hello.consumed > ryxs::vhost::kMaxClientHelloBytes + 5 * 1024)
    __builtin_trap();
  if (hello.server_name.size() > 255) __builtin_trap();
  for (char c : hello.server_name) {
    if (c >= 'A' && c <= 'Z') __builtin_trap();  // names come out in lower case
  }
  auto again = ParseClientHello(in.substr(0, hello.consumed));
  if (!again.ok() || !again->has_value() || (*again)->server_name != hello.server_name) __builtin_trap();
  // A reader that errs on a prefix of a good hello would refuse a client whose bytes
  // arrive slowly.
  for (std::size_t cut : {hello.consumed - 1, hello.consumed / 2, std::size_t{5}, std::size_t{0}}) {
    if (cut >= hello.consumed) continue;
    auto part = ParseClientHello(in.substr(0, cut));
    if (!part.ok() || part->has_value()) __builtin_trap();
  }
}

}  // namespace brindlow::fuzz
