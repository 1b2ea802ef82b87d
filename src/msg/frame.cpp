/*
 * Turns control messages into frames and back on plain memory. Encoding marshals the body first,
 * because the header needs its size; decoding checks the kind byte, then the length, then the
 * JSON, and stops at the first failure. ParseFrame runs these steps over a growing buffer, while a
 * stream reader can call them one by one. The shared state is constant: a kind table and four
 * error values.
 */
#include "msg/frame.h"

#include "msg/msg_json.h"

namespace brindlow::msg {

namespace {

// One entry per byte value, built once from the record types themselves so the
// table cannot drift from the Message alternatives.
constexpr std::array<bool, 256> BuildKindTable() {
  std::array<bool, 256> t{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((t[static_cast<unsigned char>(std::variant_alternative_t<I, Message>::kKind)] = true), ...);
  }(std::make_index_sequence<std::variant_size_v<Message>>());
  return t;
}
constexpr std::array<bool, 256> kKindTable = BuildKindTable();

// Sentinels: one value each, so IsSame works for callers that want the exact case.
const Error& Sentinel(int which) {
  static const Error errors[] = {
      Error::New("message type error", &kBadFrame),
      Error::New("message length exceed the limit", &kBadFrame),
      Error::New("message length error", &kBadFrame),
      Error::New("message format error", &kBadFrame),
  };
  // The index must be 0 to 3, in the order the four functions below use.
  return errors[which];
}

}  // namespace

Error ErrMsgType() { return Sentinel(0); }
Error ErrMaxMsgLength() { return Sentinel(1); }
Error ErrMsgLength() { return Sentinel(2); }
Error ErrMsgFormat() { return Sentinel(3); }

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
bool IsKindCode(char c) { return kKindTable[static_cast<unsigned char>(c)]; }

FrameHeader EncodeHeader(char kind, std::uint64_t body_length) {
  FrameHeader h;
  h[0] = kind;
  for (std::size_t i = 0; i < kFrameLengthSize; ++i) {
    // Most significant byte first: a length of 300 (0x012c) puts 0x01 in h[7] and 0x2c in h[8],
    // with zeros before them.
    h[1 + i] = static_cast<char>((body_length >> (8 * (kFrameLengthSize - 1 - i))) & 0xff);
  }
  return h;
}

std::string EncodedFrame::Bytes() const {
  std::string out(header.data(), header.size());
  out += body;
  return out;
}

EncodedFrame EncodeFrame(const Message& m) {
  EncodedFrame f;
  f.body = MarshalBody(m);
  f.header = EncodeHeader(KindOf(m), f.body.size());
  return f;
}

Error CheckKind(char c) { return IsKindCode(c) ? Error{} : ErrMsgType(); }

Result<std::size_t> ParseLength(std::span<const char, kFrameLengthSize> bytes) {
  std::uint64_t raw = 0;
  // Without the cast a byte of 0x80 or more could sign-extend and overwrite the bits already
  // gathered.
  for (char b : bytes) raw = (raw << 8) | static_cast<unsigned char>(b);
  const auto length = static_cast<std::int64_t>(raw);
  // The limit is checked first, as the wire rule says; a negative length is not above it.
  if (length > kMaxMsgLength) return ErrMaxMsgLength();
  // Eight 0xff bytes give -1 and end here.
  if (length < 0) return ErrMsgLength();
  return static_cast<std::size_t>(length);
}

Result<Message> DecodeBody(char kind, std::string_view body) {
  auto m = NewMessageByKind(kind);
  if (!m) return ErrMsgType();
  if (Error err = UnmarshalBody(body, *m)) return err;
  return std::move(*m);
}

Error DecodeBodyInto(std::string_view body, Message& into) { return UnmarshalBody(body, into); }

Result<std::optional<ParsedFrame>> ParseFrame(std::string_view in) {
  using Out = std::optional<ParsedFrame>;
  if (in.empty()) return Out{};
  if (Error err = CheckKind(in[0])) return err;
  if (in.size() < kFrameHeaderSize) return Out{};
  auto length = ParseLength(std::span<const char, kFrameLengthSize>(in.data() + 1, kFrameLengthSize));
  if (!length) return length.error();
  // The header size check above keeps this subtraction from wrapping; a partial body asks for more
  // bytes and is not an error.
  if (in.size() - kFrameHeaderSize < *length) return Out{};
  auto m = DecodeBody(in[0], in.substr(kFrameHeaderSize, *length));
  if (!m) return m.error();
  return Out{ParsedFrame{std::move(*m), kFrameHeaderSize + *length}};
}

}  // namespace brindlow::msg
