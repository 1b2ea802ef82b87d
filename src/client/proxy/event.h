// Requests a proxy wrapper makes of its session: register or withdraw a proxy.
#pragma once

#include <functional>
#include <variant>

#include "base/error.h"
#include "msg/msg.h"

namespace brindlow::proxy {

struct StartProxyPayload {
  msg::NewProxy NewProxyMsg;
};
struct CloseProxyPayload {
  msg::CloseProxy CloseProxyMsg;
};
using EventPayload = std::variant<StartProxyPayload, CloseProxyPayload>;

// Called with the wrapper's lock held: it must not wait (the session's send queue
// refuses at once when it is full or gone, and the periodic check sends again).
using EventHandler = std::function<Error(const EventPayload&)>;

// Hands one control message to the session's send queue without waiting.
using MessageSender = std::function<Error(msg::Message)>;

}  // namespace brindlow::proxy
