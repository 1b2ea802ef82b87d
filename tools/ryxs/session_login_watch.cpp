/*
 * After Start, runs a one-shot timer while no Client exists: LoggedIn cancels it and the last
 * Client's destructor arms it again.
 */
#include "ryxs/session_login_watch.h"

namespace brindlow::ryxs {

SessionLoginWatch::SessionLoginWatch(const Executor& ex, Duration limit, std::function<void()> expire)
    : timer_(ex), limit_(limit), expire_(std::move(expire)) {}

SessionLoginWatch::Client::~Client() {
  auto w = watch_.lock();
  if (!w) return;
  if (--w->clients_ == 0) w->Arm();
}

void SessionLoginWatch::Start() { Arm(); }

SessionLoginWatch::Client SessionLoginWatch::LoggedIn() {
  ++clients_;
  timer_.cancel();
  return Client(weak_from_this());
}

void SessionLoginWatch::Arm() {
  timer_.expires_after(limit_);
  timer_.async_wait([weak = weak_from_this()](ErrorCode ec) {
    auto w = weak.lock();
    // A wait that expired just before the cancel still arrives without an error, hence the count.
    if (ec || !w || w->clients_ > 0) return;
    w->expire_();
  });
}

}  // namespace brindlow::ryxs
