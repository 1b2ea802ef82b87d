// The server end of the tunnel WebSocket. Clients send their bytes in text or
// binary frames, and a text frame here may carry any bytes (encrypted control
// frames, TLS records): this end reads the payload of every data frame as one
// byte stream without the UTF-8 check a general WebSocket server makes. It
// writes binary frames.
#pragma once

#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/error.h"
#include "net/conn.h"

namespace brindlow::ryxs {

// Longest upgrade request accepted.
inline constexpr std::size_t kMaxUpgradeRequest = 8 * 1024;

struct UpgradeRequest {
  std::string path;  // the target without its query
  std::string key;   // Sec-WebSocket-Key
};

// Checks an upgrade request head (up to and including the blank line).
Result<UpgradeRequest> ParseUpgradeRequest(std::string_view head);
// The 101 answer for a request key.
std::string UpgradeResponse(std::string_view key);

// Reads the upgrade request from conn, insists on `path`, answers 101 and returns
// the frame layer over conn. On failure conn is closed.
Awaitable<Result<net::ConnPtr>> AcceptTunnelWebSocket(net::ConnPtr conn, std::string path);

}  // namespace brindlow::ryxs
