// WebSocket (RFC 6455) as a Conn layer over any Conn: the upgrade handshake of either
// side, then the frame layer of websocket_conn.h. Every write goes out as one binary
// message (masked on the client side); reads return the payloads of incoming data
// frames as one continuous byte stream.
#pragma once

#include <string>

#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net {

// The path the server accepts tunnel WebSocket connections on.
inline constexpr const char* kWebSocketPath = "/~!ryx";

// Client handshake (version 13) for ws://<host><path> with Origin "http://<host>".
// On failure inner is closed.
Awaitable<Result<ConnPtr>> WebSocketClient(ConnPtr inner, std::string host, std::string path = kWebSocketPath);

// What a client asked for in its upgrade request.
struct WebSocketRequest {
  std::string target;
  std::string host;
  std::string origin;
};

// Server handshake: accepts the upgrade request read from inner. The request is
// stored in *request when given. On failure inner is closed.
Awaitable<Result<ConnPtr>> WebSocketServer(ConnPtr inner, WebSocketRequest* request = nullptr);

}  // namespace brindlow::net
