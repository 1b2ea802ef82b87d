/*
 * Sends the input through a pipe as a closed stream and reads messages from it until the first
 * error. Each packet has its header parsers compared with each other, then goes through a second
 * pipe and must come back unchanged.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "client/vnet/message.h"
#include "client/vnet/packet.h"
#include "fuzz_entries.h"
#include "net/pipe.h"

namespace brindlow::fuzz {

namespace {

// A parsed header never reads past the packet and agrees with the packet's version.
void CheckHeader(const std::vector<unsigned char>& p) {
  auto addrs = vnet::ParseAddrs(p);
  const int v = vnet::PacketVersion(p);
  if (addrs.ok() && v != 4 && v != 6) __builtin_trap();
  if (v == 4) {
    auto h = vnet::ParseIPv4Header(p);
    // Both parsers must give the same verdict on a version 4 packet, whether they accept or refuse
    // it.
    if (h.ok() != addrs.ok()) __builtin_trap();
    if (h.ok() && (h->Len < 20 || static_cast<std::size_t>(h->Len) > p.size())) __builtin_trap();
  }
  if (v == 6 && addrs.ok() && p.size() < 40) __builtin_trap();
}

}  // namespace

void FuzzVnetLink(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  // One coroutine writes everything before it reads, so the pipe must take the whole input or that
  // write would wait forever.
  auto [writer, reader] = net::Pipe(io.get_executor(), size + 1);
  auto [echo_w, echo_r] = net::Pipe(io.get_executor(), size + vnet::kLengthSize + 1);
  bool ended = false;
  asio::co_spawn(
      io,
      [&, w = writer.get(), r = reader.get(), ew = echo_w.get(), er = echo_r.get()]() -> Awaitable<void> {
        auto [ec, n] = co_await asio::async_write(*w, asio::buffer(data, size), kUseTuple);
        (void)ec;
        w->Close();
        std::vector<unsigned char> packet, again;
        std::size_t consumed = 0;
        for (;;) {
          Error err = co_await vnet::ReadMessage(*r, packet);
          if (err) {
            // What remains cannot hold a whole valid frame.
            if (err.text().empty()) __builtin_trap();
            break;
          }
          if (packet.empty() || packet.size() > vnet::kMaxMessageLength) __builtin_trap();
          // Packets of 20 and 40 bytes add 60 plus two length prefixes, a sum that can't exceed
          // the input.
          consumed += vnet::kLengthSize + packet.size();
          if (consumed > size) __builtin_trap();
          CheckHeader(packet);
          // Every packet read writes back to the same frame.
          if (co_await vnet::WriteMessage(*ew, packet)) __builtin_trap();
          if (co_await vnet::ReadMessage(*er, again) || again != packet) __builtin_trap();
        }
        ended = true;
      },
      asio::detached);
  io.run();
  // run() also returns when the coroutine is stuck waiting with nothing left to wake it; the flag
  // tells that from a finished loop.
  if (!ended) __builtin_trap();
}

}  // namespace brindlow::fuzz
