// Reading the messages of a UDP tunnel's stream. A datagram whose packet cannot be
// decoded (content that is not Base64, a broken address record) costs that datagram
// only: its frame is consumed and the stream goes on.
#pragma once

#include <optional>

#include "base/asio.h"
#include "base/error.h"
#include "msg/msg.h"
#include "net/conn.h"

namespace brindlow::udp {

// The next message; none when it was a UDPPacket that could not be decoded. Errors
// are those of msg::ReadMsg for the stream and for frames of other kinds.
Awaitable<Result<std::optional<msg::Message>>> ReadTunnelMsg(net::Conn& c);

}  // namespace brindlow::udp
