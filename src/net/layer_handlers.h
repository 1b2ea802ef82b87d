// Completion-handler chores shared by the Conn layers that keep a caller's handler
// while they drive the connection beneath (TLS, WebSocket).
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>
#include <string>

#include "base/asio.h"
#include "net/conn.h"

namespace brindlow::net::layer_handlers {

// The io_context executor behind a layer's type-erased one: completions are posted
// to it directly, without the allocation a type-erased post costs.
inline NetExecutor NetExecutorOf(const Executor& ex, const char* layer) {
  const auto* net = ex.target<NetExecutor>();
  if (net == nullptr) throw std::logic_error(std::string(layer) + ": the executor is not an io_context's");
  return *net;
}

// Completes a kept handler. Everything runs on the connection's executor, and Conn's
// wrapper inside h moves the caller to its own executor if that differs; so h is called
// directly (a dispatch through the type-erased executor would allocate per call).
// Inside a DoX call (state.in_call) the completion is posted instead, never run inline.
template <class State, class Handler, class... Args>
void Complete(State& s, Handler& h, Args... args) {
  if (s.in_call) {
    asio::post(s.net, asio::append(std::move(h), args...));  // leaves h empty
  } else {
    Handler local(std::move(h));
    std::move(local)(args...);
  }
}

// Boost 1.81's any_completion_handler move assignment recurses without end; swapping
// into the empty slot does the same job.
template <class Handler>
void Adopt(Handler& slot, Handler h) {
  h.swap(slot);
}

// The cancellation of the caller's operation (its own, a deadline's) stops the inner
// operation it waits for.
template <class Handler>
void ForwardCancel(Handler& h, asio::cancellation_signal& to) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.assign([sig = &to](asio::cancellation_type t) { sig->emit(t); });
}

}  // namespace brindlow::net::layer_handlers
