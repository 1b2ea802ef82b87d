// The WebSocket frame layer: a Conn over the connection below once the upgrade
// handshake is done. Every write call sends up to kWebSocketMaxWriteMessage bytes as
// one binary message, cut into frames of at most kWebSocketMaxWriteFrame bytes, masked
// on the client side; reads return the payload
// of incoming data frames (text or binary) as one continuous byte stream. Pings are
// answered, and a close frame is this side's end: the graceful shutdown and
// CloseWrite() send one, and the peer's close frame reads as EOF while this side may
// still write (a half-close, as with TCP).
#pragma once

#include <cstdint>
#include <span>

#include "net/conn.h"

namespace brindlow::net {

// Payload bytes of one frame this layer writes.
inline constexpr std::size_t kWebSocketMaxWriteFrame = 32 * 1024;
// Bytes one write call sends (one message); a longer write goes out in part and
// reports how much, as a socket's write_some does, so a writer blocked by a peer that
// does not read still sees its progress.
inline constexpr std::size_t kWebSocketMaxWriteMessage = 1024 * 1024;
// Largest data frame accepted from the peer (its payload is streamed, not buffered
// whole, so this only refuses absurd lengths).
inline constexpr std::uint64_t kWebSocketMaxReadFrame = 16 << 20;

// already_read: bytes that arrived after the handshake and belong to the frames.
ConnPtr NewWebSocketConn(ConnPtr inner, bool client, std::span<const std::uint8_t> already_read = {});

}  // namespace brindlow::net
