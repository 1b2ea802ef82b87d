#include <string_view>

#include "fuzz_entries.h"
#include "msg/msg_json.h"

namespace brindlow::fuzz {

void FuzzMsgBody(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (char kind : std::string_view("o1p2cwrsv3h4uinm56")) {
    auto m = msg::NewMessageByKind(kind);
    if (!m) __builtin_trap();
    if (msg::UnmarshalBody(body, *m)) continue;
    // Whatever decoded must encode, and decode again to the same record.
    std::string again = msg::MarshalBody(*m);
    auto second = msg::NewMessageByKind(kind);
    if (msg::UnmarshalBody(again, *second) || !(*second == *m)) __builtin_trap();
  }
}

}  // namespace brindlow::fuzz
