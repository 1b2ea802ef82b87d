/*
 * Checks the yamux header codec and the frame parser against literal byte arrays. EncodeHeader and
 * DecodeHeader are tested in both directions on the same table, then DecodeHeader alone on headers
 * it must refuse. ParseFrame is tested on top of that with cut, joined and oversized input, where
 * it reports one of three outcomes: incomplete, complete or error.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/yamux/frame.h"

namespace brindlow::net::yamux {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Byte-exact layouts: these are what a peer written elsewhere reads and writes.
struct WireCase {
  const char* name;
  Header header;
  Bytes wire;
};

// The bytes run version, type, 16-bit flags, 32-bit stream id, 32-bit length, high byte first. In
// the window update, 6 MiB less 256 KiB is 0x600000 - 0x040000 = 0x5C0000, hence 0, 0x5C, 0, 0 at
// the end.
const WireCase kWireCases[] = {
    {"data", {FrameType::kData, 0, 1, 5}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
    {"window update opening a stream",
     {FrameType::kWindowUpdate, kFlagSYN, 3, 6 * 1024 * 1024 - 256 * 1024},
     {0, 1, 0, 1, 0, 0, 0, 3, 0, 0x5C, 0, 0}},
    {"ping reply", {FrameType::kPing, kFlagACK, 0, 0xDEADBEEF}, {0, 2, 0, 2, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}},
    {"go away, protocol error", {FrameType::kGoAway, 0, 0, kGoAwayProtocolError}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {"reset with every flag and a high stream id",
     {FrameType::kData, kFlagSYN | kFlagACK | kFlagFIN | kFlagRST, 0xFFFFFFFE, 0},
     {0, 0, 0, 0x0F, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0}},
};

TEST(YamuxFrame, HeaderEncodesAndDecodesByteExact) {
  for (const auto& c : kWireCases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeHeader(c.header);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.wire);
    // The span has a fixed extent and reads straight from the table, so every wire entry must hold
    // all kHeaderSize bytes.
    auto decoded = DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(c.wire.data(), kHeaderSize));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, c.header);
  }
}

TEST(YamuxFrame, DecodeRefusesUnknownVersionAndType) {
  struct Case {
    const char* name;
    Bytes wire;
    Error want;
  };
  // Each entry breaks one field and leaves the rest valid, so the error can only come from that
  // field. Type 3 is go away, which makes 4 the first value past the known types.
  const Case cases[] = {
      {"version 1", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, InvalidVersionError()},
      {"type 4", {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, InvalidTypeError()},
      {"type 255", {0, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, InvalidTypeError()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(c.wire.data(), kHeaderSize));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsSame(c.want));
    EXPECT_TRUE(r.error().Is(kProtocol));
  }
}

TEST(YamuxFrame, ParseWaitsForWholeFrameAndCountsOnlyDataPayload) {
  const Bytes data = Concat({{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 3}, {'a', 'b', 'c'}});
  // Every strict prefix is incomplete, never an error.
  for (std::size_t n = 0; n < data.size(); ++n) {
    // The frame has 12 + 3 = 15 bytes, so n runs from 0 to 14. That includes empty input, a cut
    // header, and at n = 12 a whole header with no payload.
    auto r = ParseFrame(std::span(data.data(), n), 1024);
    EXPECT_FALSE(r.error) << n;
    EXPECT_FALSE(r.complete) << n;
  }
  // Trailing bytes of the next frame stay unconsumed.
  const Bytes two = Concat({data, {0, 2}});
  auto r = ParseFrame(two, 1024);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.frame.size(), data.size());
  EXPECT_EQ(r.frame.header.stream_id, 7u);
  EXPECT_EQ(Bytes(r.frame.payload.begin(), r.frame.payload.end()), (Bytes{'a', 'b', 'c'}));

  // The length of a window update is a value, not payload: the frame is the header alone.
  const Bytes update = {0, 1, 0, 0, 0, 0, 0, 7, 0x7F, 0xFF, 0xFF, 0xFF};
  // The limit of 16 is far below the length field here. Applying it to anything but data frames
  // would refuse a valid window update.
  auto u = ParseFrame(update, 16);
  ASSERT_TRUE(u.complete);
  EXPECT_EQ(u.frame.size(), kHeaderSize);
  EXPECT_EQ(u.frame.header.length, 0x7FFFFFFFu);
}

TEST(YamuxFrame, ParseRefusesOversizedDataBeforeItsPayloadArrives) {
  const Bytes header = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 4, 1};  // 1025 bytes announced
  // Only the 12 header bytes are passed in, with length 0x0401 = 1025. The refusal must come from
  // the header alone, or a caller would go on buffering a payload that can never be accepted.
  auto r = ParseFrame(header, 1024);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error.Is(kProtocol));
  EXPECT_EQ(r.error.text(), "data frame of 1025 bytes exceeds the limit of 1024");
  // The limit is inclusive: 0x0400 = 1024 bytes still make a complete frame.
  auto exact = ParseFrame(Concat({{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 4, 0}, Bytes(1024, 'x')}), 1024);
  EXPECT_TRUE(exact.complete);
}

}  // namespace
}  // namespace brindlow::net::yamux
