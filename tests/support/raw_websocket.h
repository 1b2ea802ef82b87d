// The server side of a WebSocket written out by hand, so tests can see the exact
// bytes a client sends: the upgrade request and each frame as it is on the wire.
#pragma once

#include <string>

#include "base/error.h"
#include "net/conn.h"

namespace brindlow::test {

// Reads the upgrade request (up to the blank line) and answers 101 with the accept
// key, followed in the same write by `then` (frames a server sends at once). Returns
// the request head.
Awaitable<Result<std::string>> RawAcceptWebSocket(net::Conn& conn, const std::string& then = "");

struct RawFrame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

Awaitable<Result<RawFrame>> ReadRawFrame(net::Conn& conn);

// The value of header `name` in a request head ("" when absent); names compare
// without case.
std::string HeaderValue(const std::string& head, const std::string& name);

}  // namespace brindlow::test
