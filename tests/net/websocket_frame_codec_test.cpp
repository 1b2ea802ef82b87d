// The frame codec on its own: header bytes at the length boundaries, masking in
// pieces, and a reader fed in pieces of every size.
#include "net/websocket_frame.h"

#include <gtest/gtest.h>

#include "net/websocket_error.h"
#include "support/test_data.h"

namespace brindlow::net::websocket_frame {
namespace {

// Takes ints so that the tables can mix hex and decimal literals; each is narrowed to one byte, so
// values must stay within 0 to 255.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

struct HeaderCase {
  Header header;
  std::vector<std::uint8_t> wire;
};

TEST(WebSocketFrameCodec, HeaderUsesTheShortestLengthForm) {
  const MaskKey key = {0xA1, 0xB2, 0xC3, 0xD4};
  // The lengths sit on both sides of each switch: 125 is the last to fit the second byte, 126 to
  // 65535 follow the marker 126 in two bytes, and 65536 upwards follow 127 in eight. The first
  // byte is the final flag plus the opcode (0x80 + 2 = 0x82). A masked frame adds 0x80 to the
  // second byte, so length 5 gives 0x85, and appends the key. 70000 is 0x11170, hence the bytes 1,
  // 0x11, 0x70.
  const HeaderCase cases[] = {
      {{true, Opcode::kBinary, false, {}, 0}, Bytes({0x82, 0x00})},
      {{true, Opcode::kBinary, false, {}, 125}, Bytes({0x82, 125})},
      {{true, Opcode::kBinary, false, {}, 126}, Bytes({0x82, 126, 0x00, 126})},
      {{false, Opcode::kText, false, {}, 65535}, Bytes({0x01, 126, 0xFF, 0xFF})},
      {{true, Opcode::kContinuation, false, {}, 65536}, Bytes({0x80, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
      {{true, Opcode::kPing, true, key, 5}, Bytes({0x89, 0x85, 0xA1, 0xB2, 0xC3, 0xD4})},
      {{true, Opcode::kBinary, true, key, 70000}, Bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0x11, 0x70, 0xA1, 0xB2, 0xC3, 0xD4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.length);
    std::array<std::uint8_t, kMaxHeaderSize> out{};
    const std::size_t n = EncodeHeader(c.header, out);
    // Only the first n bytes belong to the header; the rest of the buffer is unused.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + n), c.wire);
  }
}

TEST(WebSocketFrameCodec, MaskingInPiecesEqualsMaskingWhole) {
  const MaskKey key = {0x12, 0x34, 0x56, 0x78};
  const std::string text = test::PatternBytes(1000, 3);
  std::vector<std::uint8_t> whole(text.begin(), text.end()), pieces = whole;
  Mask(whole, key, 0);
  // Uneven pieces, so the key is picked up at every offset modulo 4 and 8.
  std::size_t at = 0, step = 1;
  while (at < pieces.size()) {
    const std::size_t n = std::min(step, pieces.size() - at);
    // The last argument is the position within the whole payload, from which the key continues.
    // The second piece starts at 1 and so must begin with key[1], 0x34.
    Mask(std::span(pieces).subspan(at, n), key, at);
    at += n;
    // Sizes run from 1 to 13 and then start again at 1.
    step = step % 13 + 1;
  }
  EXPECT_EQ(pieces, whole);
  // Compares with the plain definition, byte by byte; without it, a Mask that changed nothing
  // would pass the check above.
  for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], static_cast<std::uint8_t>(text[i]) ^ key[i % 4]);
}

// Feeds the input through a reader in pieces of `piece` bytes (as they might arrive)
// into an output of `room` bytes per step; returns the data and the error, if any.
std::pair<std::string, boost::system::error_code> ReadAll(bool server, std::span<const std::uint8_t> input, std::size_t piece,
                                          std::size_t room, std::vector<Control>* controls = nullptr) {
  // Frames above 1 MiB (1 << 20) are refused; the over-the-limit case below depends on this
  // number.
  FrameReader reader(server, 1 << 20);
  std::vector<std::uint8_t> buffered;
  std::string data;
  std::vector<std::uint8_t> out(room);
  std::size_t fed = 0;
  Control c;
  for (;;) {
    auto step = reader.Next(buffered, out, c);
    if (!step) return {data, step.error().code()};
    // Consumed bytes are dropped whatever kind of step it was, so the next call starts at the
    // first unread byte.
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(step->consumed));
    if (step->kind == FrameReader::Step::kData) data.append(out.begin(), out.begin() + step->produced);
    if (step->kind == FrameReader::Step::kControl && controls != nullptr) controls->push_back(c);
    // More input is added only when the reader asks for it. Until then it is called again on what
    // is left, since one buffer may hold several frames or more data than `room`.
    if (step->kind != FrameReader::Step::kNeedMore) continue;
    // Running out of input while the reader wants more counts as a normal end, so an input cut off
    // inside a frame is not reported as an error.
    if (fed == input.size()) return {data, {}};
    const std::size_t n = std::min(piece, input.size() - fed);
    buffered.insert(buffered.end(), input.begin() + fed, input.begin() + fed + n);
    fed += n;
  }
}

std::vector<std::uint8_t> Encode(Opcode op, bool fin, const std::string& payload, bool masked) {
  // The body is masked with this same key, so header and payload agree. Its bytes mix high and low
  // values, with the top bit both set and clear.
  Header h{fin, op, masked, {0x01, 0x80, 0x7F, 0xFE}, payload.size()};
  std::array<std::uint8_t, kMaxHeaderSize> head{};
  const std::size_t n = EncodeHeader(h, head);
  std::vector<std::uint8_t> f(head.begin(), head.begin() + n);
  std::vector<std::uint8_t> body(payload.begin(), payload.end());
  if (masked) Mask(body, h.key, 0);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

TEST(WebSocketFrameCodec, ReaderGivesTheSameBytesWhateverThePieces) {
  // A server reads masked frames and a client unmasked ones, so the same flag picks the reader's
  // role and the masking.
  for (bool server : {false, true}) {
    // 70000 bytes need the eight-byte length and 126 the two-byte one; the other frames use the
    // short form.
    const std::string a = test::PatternBytes(70000, 1), b = test::PatternBytes(126, 2);
    std::vector<std::uint8_t> wire;
    // The ping sits between two fragments of one message, which is allowed for control frames, and
    // must not disturb the data around it. The close payload is two literals because "\xe8bye"
    // would read the b as another hex digit.
    for (auto f : {Encode(Opcode::kBinary, false, a, server), Encode(Opcode::kPing, true, "ping!", server),
                   Encode(Opcode::kContinuation, true, b, server), Encode(Opcode::kText, true, "", server),
                   Encode(Opcode::kClose, true, "\x03\xe8" "bye", server)})
      wire.insert(wire.end(), f.begin(), f.end());
    // Pieces of 1 and 3 bytes split the headers, 14 is the longest possible header (2 + 8 + 4),
    // and the last size delivers everything at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{14}, std::size_t{4096}, wire.size()}) {
      for (std::size_t room : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        SCOPED_TRACE(testing::Message() << "server " << server << " piece " << piece << " room " << room);
        std::vector<Control> controls;
        auto [data, ec] = ReadAll(server, wire, piece, room, &controls);
        EXPECT_FALSE(ec) << ec.message();
        // Compared inside EXPECT_TRUE so that a failure prints the size and not 70000 bytes of
        // data.
        EXPECT_TRUE(data == a + b) << data.size();
        ASSERT_EQ(controls.size(), 2u);
        EXPECT_EQ(controls[0].opcode, Opcode::kPing);
        EXPECT_EQ(std::string(controls[0].bytes().begin(), controls[0].bytes().end()), "ping!");
        EXPECT_EQ(controls[1].opcode, Opcode::kClose);
        // The code is big-endian: 0x03 * 256 + 0xE8 = 768 + 232 = 1000.
        EXPECT_EQ(CloseCode(controls[1]), 1000);
      }
    }
  }
}

TEST(WebSocketFrameCodec, ReaderRefusesWhatTheProtocolForbids) {
  struct Case {
    const char* name;
    bool server;
    std::vector<std::uint8_t> wire;
    WebSocketErrc want;
  };
  // Each input breaks one rule, so the expected error is unambiguous. A close payload is either
  // empty or starts with a two-byte code, which rules out a single byte. The top bit of an
  // eight-byte length must be zero. The oversized frame is one byte over the reader's limit,
  // 1048577 against 1048576.
  const Case cases[] = {
      {"server frame masked", false, Encode(Opcode::kBinary, true, "x", true), WebSocketErrc::kMaskedServerFrame},
      {"client frame unmasked", true, Encode(Opcode::kBinary, true, "x", false), WebSocketErrc::kUnmaskedClientFrame},
      {"fragmented ping", false, Encode(Opcode::kPing, false, "x", false), WebSocketErrc::kFragmentedControl},
      {"new message inside one", false,
       [] {
         // The first frame is not final and leaves its message open, so a text frame in place of a
         // continuation is the violation.
         auto f = Encode(Opcode::kBinary, false, "a", false), g = Encode(Opcode::kText, true, "b", false);
         f.insert(f.end(), g.begin(), g.end());
         return f;
       }(),
       WebSocketErrc::kUnfinishedMessage},
      {"close with one byte", false, Encode(Opcode::kClose, true, "x", false), WebSocketErrc::kBadCloseFrame},
      {"length with the top bit", false, Bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), WebSocketErrc::kBadLength},
      {"over the limit", false, Encode(Opcode::kBinary, true, std::string((1 << 20) + 1, 'x'), false),
       WebSocketErrc::kFrameTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Data delivered before the error, such as the "a" of the unfinished message, is not checked;
    // only the error counts.
    auto [data, ec] = ReadAll(c.server, c.wire, c.wire.size(), 4096);
    EXPECT_EQ(ec, make_error_code(c.want)) << ec.message();
  }
}

}  // namespace
}  // namespace brindlow::net::websocket_frame
