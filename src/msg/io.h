// Reading and writing control messages on a connection, one frame at a time.
#pragma once

#include "base/asio.h"
#include "base/error.h"
#include "msg/frame.h"
#include "msg/msg.h"

namespace brindlow::net {
class Conn;
}

namespace brindlow::msg {

// Frames the message and sends header and body with one scatter/gather write, so a
// frame is never split around another writer's bytes. A write error is returned as is.
// `m` must stay alive until the returned awaitable completes.
Awaitable<Error> WriteMsg(net::Conn& c, const Message& m);

// Reads one frame and returns a new record of the type its kind code names. Errors,
// each at the step that finds it: the stream's own error; "message type error" after
// the first byte; the end of stream or "unexpected EOF" inside the length; "message
// length exceed the limit" / "message length error" before any body byte; the
// stream's error or "message format error" inside the body; the JSON decoder's error.
Awaitable<Result<Message>> ReadMsg(net::Conn& c);

// Like ReadMsg, but decodes the body into the record `into` already holds, whatever
// (known) kind the frame names: the caller states what it expects.
Awaitable<Error> ReadMsgInto(net::Conn& c, Message& into);

template <class T>
Awaitable<Error> ReadMsgInto(net::Conn& c, T& record) {
  Message m{std::move(record)};
  Error err = co_await ReadMsgInto(c, m);
  record = std::move(std::get<T>(m));
  co_return err;
}

// A stream that ends inside a frame.
Error ErrUnexpectedEOF();

}  // namespace brindlow::msg
