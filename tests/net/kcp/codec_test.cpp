// The pure parts of KCP: segment headers, Reed–Solomon, FEC groups.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/kcp/fec.h"
#include "net/kcp/reed_solomon.h"
#include "net/kcp/segment.h"

namespace brindlow::net::kcp {
namespace {

using Bytes = std::vector<unsigned char>;

// Checks the KCP wire code on byte arrays in memory, with no sockets or clock. Segment headers are
// encoded, compared byte by byte and parsed back; Reed–Solomon shards are wiped and rebuilt; FEC
// groups go through EncodeGroup, lose some datagrams and are fed to a decoder. Groups have ten
// data and three parity members, with data at places 0 to 9 and parity at 10 to 12. Random is
// seeded, so a failing case repeats with the same bytes.
Bytes Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

TEST(KcpSegment, HeaderIsLittleEndianAndRoundTrips) {
  SegmentHeader h{0x01020304, kPush, 7, 0x0a0b, 0x11121314, 0x21222324, 0x31323334, 3};
  Bytes wire(kSegmentHeader + 3);
  EncodeSegmentHeader(h, wire.data());
  wire[24] = 'a', wire[25] = 'b', wire[26] = 'c';
  // Fields of several bytes go out lowest byte first: 0x01020304 becomes 4, 3, 2, 1 and 0x0a0b
  // becomes 0x0b, 0x0a. The 81 is kPush.
  const Bytes expected_head = {4, 3, 2, 1, 81, 7, 0x0b, 0x0a, 0x14, 0x13, 0x12, 0x11,
                               0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31, 3, 0, 0, 0};
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 24), expected_head);
  ParsedSegment seg;
  std::size_t used = 0;
  ASSERT_EQ(ParseSegment(wire, seg, used), SegmentError::kNone);
  EXPECT_EQ(seg.header, h);
  // used counts header and payload together, 27 bytes here, which is where a following segment
  // would begin.
  EXPECT_EQ(used, wire.size());
  EXPECT_EQ(std::string(seg.payload.begin(), seg.payload.end()), "abc");
}

TEST(KcpSegment, MalformedSegmentsAreRefused) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint8_t cmd;
    std::uint32_t len;
    SegmentError want;
  };
  // Commands 80 and 85 lie just outside the accepted range. A 30-byte datagram leaves 6 bytes
  // after the header, so length 6 fits and 7 does not. The huge length guards the comparison: 24 +
  // 0xffffffff in 32 bits wraps to 23, which would pass as fitting.
  const Case cases[] = {
      {"short header", 23, kPush, 0, SegmentError::kShortHeader},
      {"command below range", 24, 80, 0, SegmentError::kBadCommand},
      {"command above range", 24, 85, 0, SegmentError::kBadCommand},
      {"length past the datagram", 30, kPush, 7, SegmentError::kShortPayload},
      {"huge length", 30, kPush, 0xffffffff, SegmentError::kShortPayload},
      {"exact fit", 30, kPush, 6, SegmentError::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoder writes a full 24-byte header, so the buffer starts at least that large and is
    // cut to 23 afterwards.
    Bytes wire(std::max<std::size_t>(c.size, 24));
    EncodeSegmentHeader({1, c.cmd, 0, 0, 0, 0, 0, c.len}, wire.data());
    wire.resize(c.size);
    ParsedSegment seg;
    std::size_t used = 0;
    EXPECT_EQ(ParseSegment(wire, seg, used), c.want);
  }
}

TEST(KcpReedSolomon, DataRowsAreIdentityAndAnyThreeLossesAreRebuilt) {
  ReedSolomon rs(10, 3);
  // Identity rows mean that data shards travel unchanged and need no decoding when none is lost.
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 10; ++c) EXPECT_EQ(rs.Row(r)[c], r == c ? 1 : 0) << r << "," << c;
  // The first parity row of a Vandermonde-derived systematic code is not all zero and,
  // built from the inverse of the top square, differs from ISA-L's own Cauchy rows.
  const std::size_t len = 1000;
  std::vector<Bytes> shards(13, Bytes(len));
  for (int i = 0; i < 10; ++i) shards[i] = Random(len, 100 + i);
  std::vector<unsigned char*> ptrs;
  for (auto& s : shards) ptrs.push_back(s.data());
  // The last three pointers are outputs: the parity shards start as zeros and are filled here, so
  // the copy in original has to be taken afterwards.
  rs.Encode(ptrs.data(), ptrs.data() + 10, len);
  const auto original = shards;

  // Up to three losses in different mixes. With {7, 10, 12} two data rows' worth of parity is
  // gone, yet ten shards remain; with {10, 11, 12} there is no data to rebuild and the call still
  // succeeds.
  const std::vector<std::vector<int>> losses = {{0}, {9}, {0, 1, 2}, {7, 10, 12}, {3, 5, 11}, {10, 11, 12}, {2, 8}};
  for (const auto& lost : losses) {
    auto work = original;
    bool present[13];
    std::fill(std::begin(present), std::end(present), true);
    for (int i : lost) {
      present[i] = false;
      // Overwriting the lost shards makes sure a match below comes from rebuilding, not from bytes
      // left in the copy.
      std::fill(work[i].begin(), work[i].end(), 0xEE);
    }
    std::vector<unsigned char*> wp;
    for (auto& s : work) wp.push_back(s.data());
    ASSERT_TRUE(rs.ReconstructData(wp.data(), present, len));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(work[i], original[i]) << "shard " << i;
  }
  // Nine of thirteen shards remain, one fewer than the ten needed, so the call has to report
  // failure.
  bool four_lost[13];
  std::fill(std::begin(four_lost), std::end(four_lost), true);
  four_lost[0] = four_lost[1] = four_lost[2] = four_lost[3] = false;
  auto work = original;
  std::vector<unsigned char*> wp;
  for (auto& s : work) wp.push_back(s.data());
  EXPECT_FALSE(rs.ReconstructData(wp.data(), four_lost, len));
}

// Runs one group of data payloads through the encoder; returns its 13 datagrams.
std::vector<Bytes> EncodeGroup(FecEncoder& enc, const std::vector<Bytes>& payloads) {
  std::vector<Bytes> out;
  for (const auto& p : payloads) {
    Bytes d(kFecDataHeader + p.size());
    std::copy(p.begin(), p.end(), d.begin() + kFecDataHeader);
    // Encode is given the buffer with room for the header in front and the payload's size alone.
    // The datagram is stored after the call, once its header is filled in.
    auto parity = enc.Encode(d.data(), p.size());
    out.push_back(d);
    // Parity is appended behind the payload that completed the group, which gives the indexes 10
    // to 12 that the tests drop.
    for (auto q : parity) out.emplace_back(q.begin(), q.end());
  }
  return out;
}

TEST(KcpFec, LostDataDatagramsAreRebuiltFromParity) {
  struct Case {
    const char* name;
    std::vector<int> dropped;  // indexes in the group of 13
    std::size_t rebuilt;
  };
  // The last number counts rebuilt data payloads; lost parity is not handed out. For {1, 10, 11},
  // nine data datagrams and parity 12 make up the ten needed.
  const Case cases[] = {
      {"one data", {4}, 1},
      {"three data", {0, 5, 9}, 3},
      {"data and parity", {1, 10, 11}, 1},
      {"only parity", {10, 11, 12}, 0},
      {"four: beyond repair", {0, 1, 2, 3}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FecEncoder enc(10, 3, 1350);
    FecDecoder dec(10, 3, 1350);
    std::vector<Bytes> payloads;
    // Lengths run from 30 to 1209 bytes, so the comparison below also proves that each rebuilt
    // payload gets its own length back, without padding.
    for (int i = 0; i < 10; ++i) payloads.push_back(Random(30 + 131 * i, i));  // unequal lengths
    auto group = EncodeGroup(enc, payloads);
    ASSERT_EQ(group.size(), 13u);
    std::vector<Bytes> rebuilt;
    for (int i = 0; i < 13; ++i) {
      if (std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end()) continue;
      FecPacket p;
      ASSERT_TRUE(ParseFecPacket(group[i], p));
      EXPECT_EQ(p.type, i < 10 ? kFecTypeData : kFecTypeParity);
      for (auto r : dec.Decode(p)) rebuilt.emplace_back(r.begin(), r.end());
    }
    ASSERT_EQ(rebuilt.size(), c.rebuilt);
    std::size_t k = 0;
    for (int i : c.dropped) {
      // Rebuilt payloads are expected in rising index order, so k advances for dropped data
      // indexes and skips parity ones.
      if (i < 10 && c.rebuilt > 0) {
        EXPECT_EQ(rebuilt[k++], payloads[i]) << "payload " << i;
      }
    }
    EXPECT_EQ(dec.errors(), 0u);
  }
}

TEST(KcpFec, IdsWrapAtAWholeGroupAndRecoveryGoesOnAcrossTheWrap) {
  // The two checks leave one possible value, 4294967287, the largest multiple of 13 that fits in
  // 32 bits. Wrapping at 2^32 instead would end the last group after nine ids, and later ids would
  // no longer match their places in a group.
  const std::uint32_t wrap = FecIdWrap(13);
  EXPECT_EQ(wrap % 13, 0u);
  EXPECT_GT(wrap, 0xffffffffu - 13);
  FecEncoder enc(10, 3, 1350);
  FecDecoder dec(10, 3, 1350);
  enc.set_next_id(wrap - 13);  // the last whole group before the wrap
  for (int g = 0; g < 2; ++g) {
    std::vector<Bytes> payloads;
    for (int i = 0; i < 10; ++i) payloads.push_back(Random(100 + i, 50 * g + i));
    auto group = EncodeGroup(enc, payloads);
    FecPacket first;
    ASSERT_TRUE(ParseFecPacket(group[0], first));
    EXPECT_EQ(first.id, g == 0 ? wrap - 13 : 0u);
    std::vector<Bytes> rebuilt;
    for (int i = 1; i < 13; ++i) {  // the first data datagram is lost
      FecPacket p;
      ASSERT_TRUE(ParseFecPacket(group[i], p));
      for (auto r : dec.Decode(p)) rebuilt.emplace_back(r.begin(), r.end());
    }
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0], payloads[0]);
  }
}

TEST(KcpFec, HostileDatagramsAreCountedNotTrusted) {
  FecDecoder dec(10, 3, 1350);
  Bytes tiny = {1, 2, 3};
  FecPacket p;
  EXPECT_FALSE(ParseFecPacket(tiny, p));
  // The type is in the fifth byte; 0xf3 is neither the data nor the parity type.
  Bytes unknown_type = {0, 0, 0, 0, 0xf3, 0, 2, 0};
  EXPECT_FALSE(ParseFecPacket(unknown_type, p));
  // A parity datagram at a data place, and one longer than any datagram may be.
  Bytes misplaced = {0, 0, 0, 0, 0xf2, 0, 2, 0};
  ASSERT_TRUE(ParseFecPacket(misplaced, p));
  EXPECT_TRUE(dec.Decode(p).empty());
  Bytes huge(4000, 0);
  huge[4] = 0xf1;
  ASSERT_TRUE(ParseFecPacket(huge, p));
  EXPECT_TRUE(dec.Decode(p).empty());
  // Parsing does not involve dec, so the count covers the two datagrams that parsed but were
  // refused by Decode.
  EXPECT_EQ(dec.errors(), 2u);
  std::span<const unsigned char> payload;
  // The size field is little-endian and reads 255, far more than the four bytes present.
  const Bytes bad_size = {0xff, 0x00, 1, 2};
  EXPECT_FALSE(FecShardPayload(bad_size, payload));
  // The size of 4 includes its own two bytes, leaving the payload 1, 2; the two zeros behind it
  // are padding and are dropped.
  const Bytes ok_size = {0x04, 0x00, 1, 2, 0, 0};
  ASSERT_TRUE(FecShardPayload(ok_size, payload));
  EXPECT_EQ(payload.size(), 2u);
}

}  // namespace
}  // namespace brindlow::net::kcp
