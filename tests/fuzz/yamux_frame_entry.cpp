#include <cstring>

#include "fuzz_entries.h"
#include "net/yamux/frame.h"

namespace brindlow::fuzz {

void FuzzYamuxFrames(const std::uint8_t* data, std::size_t size) {
  using namespace net::yamux;
  // A small limit so that both refused and accepted payloads occur often.
  constexpr std::uint32_t kMaxPayload = 4096;
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    auto r = ParseFrame(in, kMaxPayload);
    if (r.error) {
      if (!r.error.Is(kProtocol)) __builtin_trap();
      return;
    }
    if (!r.complete) return;
    const Frame& f = r.frame;
    if (f.size() > in.size() || f.payload.size() != f.header.PayloadSize() || f.payload.size() > kMaxPayload)
      __builtin_trap();
    // Whatever was accepted encodes back to the very bytes it came from.
    auto again = EncodeHeader(f.header);
    if (std::memcmp(again.data(), in.data(), kHeaderSize) != 0) __builtin_trap();
    in = in.subspan(f.size());
  }
}

}  // namespace brindlow::fuzz
