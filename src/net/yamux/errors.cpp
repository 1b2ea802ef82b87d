/*
 * Makes each error once, in a function-local static initialised on the first call, and returns a
 * copy of it. Most carry a kind that sorts them as closed, time-out or protocol failures.
 */
#include "net/yamux/errors.h"

namespace brindlow::net::yamux {

Error SessionShutdownError() {
  static const Error e = Error::New("session shutdown", &errkind::kClosed);
  return e;
}
Error RemoteGoAwayError() {
  // No kind is given here: after a go-away the session runs on and its open streams continue.
  static const Error e = Error::New("remote end is not accepting connections");
  return e;
}
Error RecvWindowExceededError() {
  static const Error e = Error::New("recv window exceeded", &kProtocol);
  return e;
}
Error KeepAliveTimeoutError() {
  static const Error e = Error::New("keepalive timeout", &errkind::kTimeout);
  return e;
}
Error PingTimeoutError() {
  static const Error e = Error::New("ping timeout", &errkind::kTimeout);
  return e;
}
Error ConnectionWriteTimeoutError() {
  static const Error e = Error::New("connection write timeout", &errkind::kTimeout);
  return e;
}
Error StreamsExhaustedError() {
  static const Error e = Error::New("streams exhausted");
  return e;
}

}  // namespace brindlow::net::yamux
