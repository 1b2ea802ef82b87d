// Frames of the control protocol, encoded and decoded over plain buffers (no I/O),
// so the stream reader and the fuzzer share one set of rules.
//
//   offset 0  1 byte   kind code of the record
//   offset 1  8 bytes  body length, signed, big-endian
//   offset 9  length   body: the record as JSON
//
// Reading checks the steps in this order, each before the bytes of the next one are
// needed: kind code, length (limit, then sign), body, JSON.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "msg/msg.h"

namespace brindlow::msg {

inline constexpr std::size_t kFrameHeaderSize = 9;
inline constexpr std::size_t kFrameLengthSize = 8;
// Longest body a reader accepts; writers apply no limit.
inline constexpr std::int64_t kMaxMsgLength = 10240;

// Every frame failure carries this kind, so a caller can tell a peer speaking
// nonsense from a closed stream without looking at texts.
inline constexpr ErrorKind kBadFrame{"bad frame"};

Error ErrMsgType();       // "message type error": kind code outside the table
Error ErrMaxMsgLength();  // "message length exceed the limit"
Error ErrMsgLength();     // "message length error": negative length
Error ErrMsgFormat();     // "message format error": body shorter than announced

// True for the eighteen kind codes.
bool IsKindCode(char c);

using FrameHeader = std::array<char, kFrameHeaderSize>;

// The kind code and the body length in front of a body.
FrameHeader EncodeHeader(char kind, std::uint64_t body_length);

// A message ready to be written: header and body kept apart so that one
// scatter/gather write sends both without copying the body.
struct EncodedFrame {
  FrameHeader header;
  std::string body;
  std::string Bytes() const;  // header and body in one string
};
EncodedFrame EncodeFrame(const Message& m);

// Reading steps, in the order a reader takes them.
// 1. The first byte: "message type error" unless it is a kind code.
Error CheckKind(char c);
// 2. The eight length bytes: "message length exceed the limit" above kMaxMsgLength,
//    "message length error" when negative. The result fits the limit.
Result<std::size_t> ParseLength(std::span<const char, kFrameLengthSize> bytes);
// 3. The body, as a new record of the kind's type (the decoder's error otherwise;
//    an empty body is not JSON and fails here).
Result<Message> DecodeBody(char kind, std::string_view body);
// 3'. The body into a record the caller chose, whatever kind the frame named.
Error DecodeBodyInto(std::string_view body, Message& into);

// One frame parsed from the front of a buffer.
struct ParsedFrame {
  Message message;
  std::size_t consumed = 0;  // header plus body
};
// Parses the first frame of `in`: nothing while more bytes are needed, an error as
// soon as the bytes seen so far are wrong (a bad kind before any length byte, a bad
// length before any body byte).
Result<std::optional<ParsedFrame>> ParseFrame(std::string_view in);

}  // namespace brindlow::msg
