/*
 * Moves IP packets between the virtual network device and the links to other clients. Run reads
 * the device and HandlePacket picks a link by destination address, while one read loop per link
 * writes incoming packets to the device. Client routes are registered by name; server routes are
 * learned from the source addresses that arrive on a link. Init has to succeed before Run, and the
 * link tasks live in links_ until their link fails or Close stops them.
 */
#include "client/vnet/controller.h"

#include "base/buffer_pool.h"
#include "base/log.h"
#include "base/xlog.h"
#include "client/vnet/message.h"
#include "client/vnet/packet.h"
#include "msg/msg_json.h"

namespace brindlow::vnet {

namespace {

std::string Base64(std::span<const unsigned char> p) {
  return msg::EncodeBase64(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
}

// Tested before calls that use Base64, since arguments are evaluated even when the logger then
// discards the line.
bool TraceOn() { return log::Enabled(log::Level::Trace); }

}  // namespace

std::shared_ptr<Controller> Controller::NewController(Executor ex, std::string addr, DeviceOpener opener) {
  return std::make_shared<Controller>(Private{}, std::move(ex), std::move(addr), std::move(opener));
}

Controller::Controller(Private, Executor ex, std::string addr, DeviceOpener opener)
    : ex_(ex), addr_(std::move(addr)), opener_(std::move(opener)), links_(ex, Background()) {}

Controller::~Controller() {
  if (tun_) tun_->Close();
  links_.StopAll();
}

Error Controller::Init() {
  auto dev = opener_(ex_, addr_);
  if (!dev) return dev.error();
  tun_ = std::move(dev).value();
  return {};
}

// Link tasks hold a shared_ptr to the controller, so its destructor can't run while one is left;
// this call is what ends them from outside.
void Controller::Close() {
  if (tun_) tun_->Close();
  links_.StopAll();
}

Awaitable<Error> Controller::Run(ContextPtr ctx) {
  auto xl = xlog::FromContextSafe(ctx);
  if (!tun_) co_return Error::New("virtual network device is not open");
  for (;;) {
    // A pooled buffer per packet, returned as soon as the packet is handled.
    pool::Buffer buf(kDevicePacketSize);
    auto n = co_await tun_->ReadPacket(buf.span());
    if (!n) {
      // A read that fails after cancellation is the normal end and returns an empty Error; other
      // failures go to the caller.
      if (ctx->Done()) co_return Error{};
      xl->Warnf("vnet read from tun error: %v", n.error());
      co_return n.error();
    }
    // Awaited before the next read because the span points into buf, which is released at the end
    // of this iteration.
    auto handle = HandlePacket(xl, std::span<const unsigned char>(buf.data(), *n));
    co_await std::move(handle);
  }
}

Awaitable<void> Controller::HandlePacket(const xlog::LoggerPtr& xl, std::span<const unsigned char> packet) {
  if (TraceOn()) xl->Tracef("vnet read from tun [%d]: %s", packet.size(), Base64(packet));
  asio::ip::address src, dst;
  switch (PacketVersion(packet)) {
    case 4: {
      auto h = ParseIPv4Header(packet);
      if (!h) {
        xl->Warnf("parse ipv4 header error: %v", h.error());
        co_return;
      }
      if (TraceOn()) {
        xl->Tracef("%s >> %s %d/%-4d %-4x %d", h->Src.to_string(), h->Dst.to_string(), h->Len, h->TotalLen, h->ID,
                   h->Flags);
      }
      src = h->Src;
      dst = h->Dst;
      break;
    }
    case 6: {
      auto h = ParseIPv6Header(packet);
      if (!h) {
        xl->Warnf("parse ipv6 header error: %v", h.error());
        co_return;
      }
      if (TraceOn()) {
        xl->Tracef("%s >> %s %d %d", h->Src.to_string(), h->Dst.to_string(), h->PayloadLen, h->TrafficClass);
      }
      src = h->Src;
      dst = h->Dst;
      break;
    }
    default:
      xl->Tracef("unknown packet, discarded(%d)", packet.size());
      co_return;
  }

  // Client routes win when both routers know the address. A failed write drops the packet but
  // leaves the route, which the link's read loop removes when it ends.
  if (auto conn = client_router_.FindConn(dst)) {
    if (Error err = co_await WriteMessage(*conn, packet)) xl->Warnf("write to client target conn error: %v", err);
    co_return;
  }
  if (auto conn = server_router_.FindConn(dst)) {
    if (Error err = co_await WriteMessage(*conn, packet)) xl->Warnf("write to server target conn error: %v", err);
    co_return;
  }
  xl->Tracef("no route found for packet from %s to %s", src.to_string(), dst.to_string());
}

// Tells whether a packet from a client link may go to the device: its version must be 4 or 6 and
// its header must parse.
bool Controller::CheckLinkPacket(const xlog::LoggerPtr& xl, std::span<const unsigned char> packet) {
  switch (PacketVersion(packet)) {
    case 4: {
      auto h = ParseIPv4Header(packet);
      if (!h) {
        xl->Warnf("parse ipv4 header error: %v", h.error());
        return false;
      }
      if (TraceOn()) {
        xl->Tracef("%s >> %s %d/%-4d %-4x %d", h->Src.to_string(), h->Dst.to_string(), h->Len, h->TotalLen, h->ID,
                   h->Flags);
      }
      return true;
    }
    case 6: {
      auto h = ParseIPv6Header(packet);
      if (!h) {
        xl->Warnf("parse ipv6 header error: %v", h.error());
        return false;
      }
      if (TraceOn()) {
        xl->Tracef("%s >> %s %d %d", h->Src.to_string(), h->Dst.to_string(), h->PayloadLen, h->TrafficClass);
      }
      return true;
    }
    default:
      xl->Tracef("unknown packet, discarded(%d)", packet.size());
      return false;
  }
}

// ctx only supplies the logger to the read loop, so cancelling it doesn't stop the loop; closing
// the link or the controller does. The name is the key for UnregisterClientRoute.
void Controller::RegisterClientRoute(ContextPtr ctx, const std::string& name, std::vector<IPNet> routes,
                                     LinkPtr conn) {
  client_router_.AddRoute(name, std::move(routes), conn);
  auto self = shared_from_this();
  links_.Spawn("vnet client link " + name, [self, ctx, conn](ContextPtr) -> Awaitable<void> {
    auto loop = self->ClientReadLoop(ctx, conn);
    co_await std::move(loop);
  });
}

// Removes the route only. The link stays open and its read loop goes on until its owner closes it.
void Controller::UnregisterClientRoute(const std::string& name) { client_router_.DelRoute(name); }

void Controller::StartServerConnReadLoop(ContextPtr ctx, LinkPtr conn, std::function<void()> on_close) {
  auto self = shared_from_this();
  links_.Spawn("vnet server link", [self, ctx, conn, on_close = std::move(on_close)](ContextPtr) -> Awaitable<void> {
    auto loop = self->ServerReadLoop(ctx, conn, on_close);
    co_await std::move(loop);
  });
}

Awaitable<void> Controller::ClientReadLoop(ContextPtr ctx, LinkPtr conn) {
  auto xl = xlog::FromContextSafe(ctx);
  std::vector<unsigned char> packet;
  Error err;
  try {
    for (;;) {
      err = co_await ReadMessage(*conn, packet);
      if (err) break;
      if (packet.empty() || !CheckLinkPacket(xl, packet)) continue;
      if (TraceOn()) xl->Tracef("vnet write to tun (client) [%d]: %s", packet.size(), Base64(packet));
      // A device failure costs this one packet; the link stays up and the loop reads on.
      if (Error werr = tun_ ? tun_->WritePacket(packet) : Error::New("virtual network device is not open")) {
        xl->Warnf("client write tun error: %v", werr);
      }
    }
  } catch (const boost::system::system_error& e) {
    err = Error::FromCode(e.code());  // the controller is closing
  }
  // Reached after a read error and after cancellation alike. Nothing is awaited from here on, as a
  // co_await in a cancelled coroutine could throw again and skip the cleanup.
  xl->Warnf("client read error: %v", err);
  // Identifies the route by link and not by name, since the same name may by now be registered
  // again with a new link.
  client_router_.RemoveConnRoute(conn.get());
  conn->Close();
}

// Unlike the client loop, this one passes non-empty packets to the device even if their header
// doesn't parse; such packets just teach no route.
Awaitable<void> Controller::ServerReadLoop(ContextPtr ctx, LinkPtr conn, std::function<void()> on_close) {
  auto xl = xlog::FromContextSafe(ctx);
  std::vector<unsigned char> packet;
  Error err;
  try {
    for (;;) {
      err = co_await ReadMessage(*conn, packet);
      if (err) break;
      if (packet.empty()) continue;
      if (const int v = PacketVersion(packet); v == 4 || v == 6) {
        if (auto addrs = ParseAddrs(packet)) server_router_.RegisterSrcIP(addrs->Src, conn);
      }
      if (TraceOn()) xl->Tracef("vnet write to tun (server) [%d]: %s", packet.size(), Base64(packet));
      if (Error werr = tun_ ? tun_->WritePacket(packet) : Error::New("virtual network device is not open")) {
        xl->Warnf("server write tun error: %v", werr);
      }
    }
  } catch (const boost::system::system_error& e) {
    err = Error::FromCode(e.code());
  }
  xl->Warnf("server read error: %v", err);
  // Routes go first, so that HandlePacket stops choosing this link before on_close runs and the
  // link is closed.
  server_router_.CleanupConn(conn.get());
  if (on_close) on_close();
  conn->Close();
}

}  // namespace brindlow::vnet
