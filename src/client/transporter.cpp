/*
 * Puts control messages on the session's send queue and pairs requests with their answers. Do
 * registers a one-slot channel under reply type and lane, sends the request and waits;
 * DispatchWithType looks that channel up for an arriving message and offers it there. The mutex
 * guards the registry alone and is released before a co_await or a channel operation.
 */
#include "client/transporter.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace brindlow::client {

Awaitable<Error> MessageTransporter::Send(msg::Message m) {
  auto send = send_ch_.Send(std::move(m));
  Error err = co_await std::move(send);
  if (err) co_return Error::Wrap("panic error", err);
  co_return Error{};
}

Error MessageTransporter::TrySend(msg::Message m) {
  // Asked first because a false from TrySend alone would not tell a closed queue from a full one.
  if (!send_ch_.IsOpen()) return Error::Wrap("panic error", ChannelClosedError());
  if (!send_ch_.TrySend(std::move(m))) return Error::New("control message queue is full");
  return {};
}

void MessageTransporter::Unregister(const std::string& type, const std::string& lane, const Waiter& w) {
  std::lock_guard lock(mu_);
  auto t = registry_.find(type);
  if (t == registry_.end()) return;
  auto l = t->second.find(lane);
  // Compares the waiter itself, not just the keys: if a later Do took over the same lane, the
  // earlier call's cleanup must leave the newer entry in place.
  if (l != t->second.end() && l->second == w) t->second.erase(l);
}

Awaitable<Result<msg::Message>> MessageTransporter::Do(ContextPtr ctx, msg::Message req, std::string lane_key,
                                                       std::string reply_type) {
  // The single slot holds an answer that arrives before Receive is awaited. Registering ahead of
  // the send matters for the same reason: a quick answer would otherwise find no waiter.
  auto w = std::make_shared<Channel<msg::Message>>(1);
  {
    std::lock_guard lock(mu_);
    registry_[reply_type][lane_key] = w;  // a previous waiter with the same keys is replaced
  }
  auto send = Send(std::move(req));
  if (Error err = co_await std::move(send)) {
    Unregister(reply_type, lane_key, w);
    w->Close();
    co_return err;
  }
  using namespace asio::experimental::awaitable_operators;
  auto wait = w->Receive() || ctx->Wait();
  auto got = co_await std::move(wait);
  Unregister(reply_type, lane_key, w);
  w->Close();
  // Index 1 means that the context finished before an answer was taken.
  if (got.index() == 1) co_return ctx->Err() ? ctx->Err() : Error::New("context canceled");
  co_return std::move(std::get<0>(got));
}

bool MessageTransporter::DispatchWithType(msg::Message m, const std::string& type_name, const std::string& lane_key) {
  Waiter w;
  {
    std::lock_guard lock(mu_);
    auto t = registry_.find(type_name);
    if (t == registry_.end()) return false;
    auto l = t->second.find(lane_key);
    if (l == t->second.end()) return false;
    w = l->second;
  }
  // The read loop must not block: the one slot is free unless an answer is already
  // waiting to be taken, and a second answer for the same lane is dropped.
  return w->TrySend(std::move(m));
}

}  // namespace brindlow::client
