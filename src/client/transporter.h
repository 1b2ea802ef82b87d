// The session's outgoing message path, shared by proxies, visitors, NAT traversal and
// the heartbeat, plus request/answer pairing for answers that arrive on the control
// stream (NatHoleResp by transaction ID).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "msg/msg.h"

namespace brindlow::client {

class MessageTransporter {
 public:
  // The queue is the dispatcher's send queue; it is closed when the session ends.
  explicit MessageTransporter(Channel<msg::Message>& send_ch) : send_ch_(send_ch) {}

  // Waits while the queue is full; fails at once once the session has ended.
  Awaitable<Error> Send(msg::Message m);
  // Never waits: fails when the queue is full or closed. For callers that hold locks
  // (proxy registration), whose periodic checks send again.
  Error TrySend(msg::Message m);
  // Sends req and waits for the answer routed to (reply_type, lane_key), or for ctx.
  Awaitable<Result<msg::Message>> Do(ContextPtr ctx, msg::Message req, std::string lane_key, std::string reply_type);
  // Hands m to whoever waits for (type_name, lane_key); false when nobody does.
  bool DispatchWithType(msg::Message m, const std::string& type_name, const std::string& lane_key);

 private:
  using Waiter = std::shared_ptr<Channel<msg::Message>>;
  void Unregister(const std::string& type, const std::string& lane, const Waiter& w);

  Channel<msg::Message>& send_ch_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Waiter>> registry_;
};

}  // namespace brindlow::client
