// Writes one of the routers' own answers and ends the connection so that the user
// reads it: a close with unread request bytes pending would reset the connection and
// could destroy the answer in flight, so the rest of the request is read and dropped
// first (bounded in bytes and time).
#pragma once

#include <string>

#include "base/asio.h"
#include "net/conn.h"

namespace brindlow::ryxs::vhost {

Awaitable<void> AnswerAndClose(net::Conn& user, std::string response);

}  // namespace brindlow::ryxs::vhost
