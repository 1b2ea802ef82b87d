#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "client/udp/packet.h"
#include "client/udp/tunnel_reader.h"
#include "fuzz_entries.h"
#include "msg/frame.h"
#include "msg/msg_json.h"
#include "net/pipe.h"

namespace brindlow::fuzz {

namespace {

// A decoded packet written again from its parts reads back with the same payload and address.
void CheckPacket(const msg::UDPPacket& p) {
  if (!p.RemoteAddr) return;
  (void)udp::UDPAddrText(*p.RemoteAddr);
  auto ep = udp::FromUDPAddr(*p.RemoteAddr);
  if (!ep) return;
  const auto& d = p.Content.data;
  auto again = udp::NewUDPPacket(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(d.data()), d.size()), *ep);
  auto back = msg::DecodeBody(msg::kTypeUDPPacket, msg::MarshalBody(msg::Message{again}));
  if (!back) __builtin_trap();
  const auto& q = std::get<msg::UDPPacket>(*back);
  if (q.Content.data != d || !q.RemoteAddr || udp::FromUDPAddr(*q.RemoteAddr) != ep) __builtin_trap();
}

}  // namespace

void FuzzUDPTunnelStream(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto [writer, reader] = net::Pipe(io.get_executor(), size + 1);
  bool ended = false;
  asio::co_spawn(
      io,
      [&, w = writer.get(), r = reader.get()]() -> Awaitable<void> {
        auto [ec, n] = co_await asio::async_write(*w, asio::buffer(data, size), kUseTuple);
        (void)ec;
        w->Close();
        // Every frame is consumed once: the reader ends at the first error of the stream.
        for (std::size_t frames = 0; frames <= size; ++frames) {
          auto m = co_await udp::ReadTunnelMsg(*r);
          if (!m) break;
          if (m->has_value()) {
            if (auto* p = std::get_if<msg::UDPPacket>(&**m)) CheckPacket(*p);
          }
        }
        ended = true;
      },
      asio::detached);
  io.run();
  if (!ended) __builtin_trap();
}

}  // namespace brindlow::fuzz
