/*
 * Cuts the input into length-prefixed datagrams and drives a KCP engine with them. Each datagram
 * first has its segments round-tripped through the codec, then is parsed as an FEC packet; data
 * packets enter the engine directly, and payloads the decoder rebuilds follow. The engine is then
 * drained and flushed, and any broken rule traps.
 */
#include <cstring>
#include <vector>

#include "fuzz_entries.h"
#include "net/kcp/control.h"
#include "net/kcp/fec.h"
#include "net/kcp/le.h"
#include "net/kcp/segment.h"

namespace brindlow::fuzz {

void FuzzKcpDatagrams(const std::uint8_t* data, std::size_t size) {
  using namespace net::kcp;
  Settings s;
  s.conv = 1;
  s.recv_window = 32;
  s.mtu = 1342;
  std::size_t sent = 0;
  Control kcp(s, [&](std::span<const unsigned char> d) {
    if (d.size() > s.mtu) __builtin_trap();
    sent += d.size();
  });
  FecDecoder fec(10, 3, 1350, 4);
  std::span<const unsigned char> in(data, size);
  std::uint32_t now = 0;
  unsigned char out[4096];
  while (in.size() >= 2) {
    // An oversized length is cut to what remains: with 12 bytes left and a prefix of 500, len is
    // 10 and the loop then ends.
    const std::size_t len = std::min<std::size_t>(GetLe16(in.data()), in.size() - 2);
    const auto datagram = in.subspan(2, len);
    in = in.subspan(2 + len);
    now += 7;
    // Every segment the codec accepts encodes back to its own header bytes.
    for (auto rest = datagram.size() > kFecDataHeader ? datagram.subspan(kFecDataHeader) : datagram;;) {
      ParsedSegment seg;
      std::size_t used = 0;
      if (ParseSegment(rest, seg, used) != SegmentError::kNone) break;
      unsigned char again[kSegmentHeader];
      EncodeSegmentHeader(seg.header, again);
      // The check on used must precede the subspan below, which is undefined past the end.
      if (std::memcmp(again, rest.data(), kSegmentHeader) != 0 || used > rest.size()) __builtin_trap();
      rest = rest.subspan(used);
    }
    FecPacket p;
    if (!ParseFecPacket(datagram, p)) continue;
    if (p.type == kFecTypeData) kcp.Input(datagram.subspan(kFecDataHeader), now);
    for (auto rebuilt : fec.Decode(p)) {
      if (rebuilt.size() > 1350) __builtin_trap();
      kcp.Input(rebuilt, now, false);
    }
    // What is readable never passes the window, and reading gives exactly that much.
    const std::size_t readable = kcp.Readable();
    if (readable > std::size_t{s.recv_window} * kcp.mss()) __builtin_trap();
    std::size_t got = 0;
    while (std::size_t n = kcp.Recv(out)) got += n;
    // Draining fully each round means the next readable count covers new data only.
    if (got != readable || kcp.Readable() != 0) __builtin_trap();
    kcp.Flush(now);
  }
}

}  // namespace brindlow::fuzz
