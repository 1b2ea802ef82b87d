// Ending a user's connection so that the user reads everything sent to it: a close with
// unread request bytes pending resets the connection and can destroy the last answer
// in flight, so the rest of what the user sends is read and dropped first (bounded in
// bytes and time).
#pragma once

#include <string>

#include "base/asio.h"
#include "net/conn.h"

namespace brindlow::ryxs::vhost {

// Half-closes, drains what the user still sends, then closes.
Awaitable<void> LingerClose(net::Conn& user);
// Writes one of the routers' own answers, then LingerClose.
Awaitable<void> AnswerAndClose(net::Conn& user, std::string response);

}  // namespace brindlow::ryxs::vhost
