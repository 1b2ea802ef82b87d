/*
 * Exercises the Snappy framing codec in both directions. Encoder output is compared with expected
 * headers or decoded again, while streams assembled by hand give the decoder valid and broken
 * input that does not depend on the encoder. EncodeChunk and DecodeChunk work on one chunk at a
 * time with a buffer owned by the caller, and the caller also holds the flag that says whether the
 * stream identifier has been written or seen. DecodeAll takes a whole stream, so the round trip
 * and the table of streams go through it.
 */
#include "net/layer/snappy_frame.h"

#include <random>

#include <gtest/gtest.h>

#include "hex.h"
#include "net/layer/crc32c.h"

namespace brindlow::net::snappy_frame {
namespace {

using test::Bytes;
using test::Hex;

// The fixed seed gives the same bytes on each run, so a case that needs incompressible data cannot
// change its outcome.
std::vector<unsigned char> RandomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

std::vector<unsigned char> TextLike(std::size_t n) {
  static const std::string words = "the tunnel carries bytes from the local service to the server and back. ";
  std::vector<unsigned char> b(n);
  // Walks the 72-character sentence in steps of 7, with one extra position after each 13 bytes: i
  // = 12 reads index 12, i = 13 reads (91 + 1) % 72 = 20. The pattern repeats after 13 * 72 = 936
  // bytes, which is what lets long inputs compress.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(words[(i * 7 + i / 13) % words.size()]);
  return b;
}

// Encodes data as one write of the stream writer would: pieces of at most 64 KiB.
std::vector<unsigned char> Encode(std::span<const unsigned char> data, bool first = true) {
  std::vector<unsigned char> wire, out(MaxEncodedChunkSize());
  // Empty data never enters the loop, so the result has no identifier either; DecodeAll must
  // accept such a stream as empty.
  while (!data.empty()) {
    // 200000 bytes, for example, become three pieces of 65536 and a last one of 3392.
    auto piece = data.first(std::min(data.size(), kMaxBlockSize));
    auto c = EncodeChunk(piece, first, out);
    wire.insert(wire.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.size));
    // For an uncompressed chunk c.size covers the headers and checksum but not the data. Without
    // this append the chunk length would promise bytes that never follow.
    if (!c.compressed) wire.insert(wire.end(), piece.begin(), piece.end());
    data = data.subspan(piece.size());
    first = false;
  }
  return wire;
}

std::vector<unsigned char> Chunk(unsigned char type, std::span<const unsigned char> body) {
  // The length is 24 bits, low byte first, and counts the body without these four header bytes:
  // 300000 is 0x0493e0 and goes out as e0 93 04.
  std::vector<unsigned char> c = {type, static_cast<unsigned char>(body.size()),
                                  static_cast<unsigned char>(body.size() >> 8),
                                  static_cast<unsigned char>(body.size() >> 16)};
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

std::vector<unsigned char> Checksummed(std::span<const unsigned char> data, std::uint32_t checksum) {
  std::vector<unsigned char> body;
  // The checksum goes out low byte first and is taken as given, not computed, so that a test can
  // pass a wrong one. Empty data leaves just the four checksum bytes.
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<unsigned char>(checksum >> (8 * i)));
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

std::vector<unsigned char> Cat(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::vector<unsigned char> kIdentifier(kStreamIdentifier.begin(), kStreamIdentifier.end());

TEST(Crc32c, KnownAnswers) {
  EXPECT_EQ(Crc32c(Bytes("123456789")), 0xe3069283u);  // the CRC-32C check value
  // With no input, the initial all-ones value and the final inversion cancel out to zero.
  EXPECT_EQ(Crc32c({}), 0u);
  // Masking: rotate right by 15, add 0xa282ead8.
  EXPECT_EQ(MaskedCrc32c(Bytes("123456789")), ((0xe3069283u >> 15) | (0xe3069283u << 17)) + 0xa282ead8u);
}

TEST(EncodeChunk, ThreeSmallBytesGoUncompressedBehindTheIdentifier) {
  auto data = Bytes("abc");
  std::vector<unsigned char> out(MaxEncodedChunkSize());
  auto c = EncodeChunk(data, true, out);
  EXPECT_FALSE(c.compressed);
  // 10 bytes of identifier, then 4 of chunk header and 4 of checksum; the three data bytes are not
  // in the buffer.
  ASSERT_EQ(c.size, 10u + 8u);
  const auto crc = MaskedCrc32c(data);
  EXPECT_EQ(Hex(std::span(out).first(c.size)),
            "ff060000734e61507059"  // stream identifier
            "01070000" +            // uncompressed, 4 + 3 bytes
                Hex(Checksummed({}, crc)));
}

TEST(EncodeChunk, CompressesOnlyWhenItSavesAnEighth) {
  std::vector<unsigned char> out(MaxEncodedChunkSize());
  const struct {
    const char* name;
    std::vector<unsigned char> piece;
    bool compressed;
  } cases[] = {
      {"text", TextLike(65536), true},
      {"zeros", std::vector<unsigned char>(1000, 0), true},
      {"random", RandomBytes(65536), false},
      {"random small", RandomBytes(20), false},
      {"single byte", Bytes("x"), false},
  };
  for (const auto& c : cases) {
    auto e = EncodeChunk(c.piece, false, out);
    EXPECT_EQ(e.compressed, c.compressed) << c.name;
    EXPECT_EQ(out[0], c.compressed ? 0x00 : 0x01) << c.name;
    // With first = false no identifier precedes the chunk, so its header starts at out[0] and the
    // length sits in the next three bytes.
    const std::size_t length = out[1] | out[2] << 8 | out[3] << 16;
    if (c.compressed) {
      EXPECT_EQ(length + 4, e.size) << c.name;
      // Taking off the 4 checksum bytes leaves the compressed size, which must be below seven
      // eighths of the piece: under 875 for the 1000 zeros, under 57344 for 65536 bytes of text.
      EXPECT_LT(length - 4, c.piece.size() - c.piece.size() / 8) << c.name;
    } else {
      EXPECT_EQ(e.size, 8u) << c.name;
      EXPECT_EQ(length, 4 + c.piece.size()) << c.name;
    }
  }
}

TEST(DecodeAll, ReadsWhatTheEncoderWrites) {
  // The sizes force several chunks: 200000 bytes take four, 140000 take three. Text and random
  // data cover the compressed and the uncompressed form.
  for (auto data : {TextLike(200000), RandomBytes(140000), Bytes("abc"), std::vector<unsigned char>{}}) {
    auto back = DecodeAll(Encode(data));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, data);
  }
}

// Hand-made streams covering what a valid stream may hold, and what makes it invalid.
TEST(DecodeAll, StreamTable) {
  const auto abc = Bytes("abc");
  const auto crc = MaskedCrc32c(abc);
  // A valid chunk with a 7-byte body. The row that cuts the stream drops its last byte, so the
  // header still promises 7 bytes where 6 follow.
  const auto data_chunk = Chunk(0x01, Checksummed(abc, crc));
  // The rows probe the edges of the reserved types: 0x02 and 0x7f stop decoding as unsupported,
  // while 0x80 and 0xfd are passed over. Even a skippable chunk is corrupt input when it comes
  // before the identifier.
  const struct {
    const char* name;
    std::vector<unsigned char> stream;
    std::string result;  // decoded text, or "error: <text>"
  } cases[] = {
      {"empty stream", {}, ""},
      {"identifier only", kIdentifier, ""},
      {"padding and skippable chunks are ignored",
       Cat({kIdentifier, Chunk(0xfe, std::vector<unsigned char>(5)), Chunk(0x80, Bytes("x")), data_chunk,
            Chunk(0xfd, {}), data_chunk}),
       "abcabc"},
      {"repeated identifier (concatenated streams)", Cat({kIdentifier, data_chunk, kIdentifier, data_chunk}),
       "abcabc"},
      {"no identifier", data_chunk, "error: snappy: corrupt input"},
      {"skippable chunk before the identifier", Cat({Chunk(0x80, {}), kIdentifier}), "error: snappy: corrupt input"},
      {"identifier with a wrong body", Chunk(0xff, Bytes("sNaPpZ")), "error: snappy: corrupt input"},
      {"identifier with a wrong length", Chunk(0xff, Bytes("sNaPpYY")), "error: snappy: corrupt input"},
      {"reserved unskippable 0x02", Cat({kIdentifier, Chunk(0x02, {})}), "error: snappy: unsupported input"},
      {"reserved unskippable 0x7f", Cat({kIdentifier, Chunk(0x7f, {})}), "error: snappy: unsupported input"},
      {"checksum mismatch", Cat({kIdentifier, Chunk(0x01, Checksummed(abc, crc ^ 1))}),
       "error: snappy: corrupt input"},
      {"data chunk shorter than its checksum", Cat({kIdentifier, Chunk(0x01, Bytes("abc"))}),
       "error: snappy: corrupt input"},
      {"stream cut inside a chunk", Cat({kIdentifier, std::vector<unsigned char>(data_chunk.begin(), data_chunk.end() - 1)}),
       "error: snappy: corrupt input"},
      {"stream cut inside a header", Cat({kIdentifier, Bytes("\x01\x07")}), "error: snappy: corrupt input"},
      {"uncompressed chunk over 64 KiB",
       Cat({kIdentifier, Chunk(0x01, Checksummed(std::vector<unsigned char>(65537, 'a'),
                                                 MaskedCrc32c(std::vector<unsigned char>(65537, 'a'))))}),
       "error: snappy: corrupt input"},
      {"compressed chunk that is not a Snappy block", Cat({kIdentifier, Chunk(0x00, Checksummed(Bytes("\xff\xff\xff"), 0))}),
       "error: snappy: corrupt input"},
  };
  for (const auto& c : cases) {
    auto r = DecodeAll(c.stream);
    std::string got = r.ok() ? std::string(r->begin(), r->end()) : "error: " + r.error().text();
    EXPECT_EQ(got, c.result) << c.name;
  }
}

TEST(DecodeChunk, RejectsACompressedChunkThatInflatesPast64KiB) {
  // A Snappy block starts with the varint of its decoded length: 65537 = 81 80 04.
  // The chunk is refused on that length, before anything is decoded.
  auto chunk = Chunk(0x00, Checksummed(std::vector<unsigned char>{0x81, 0x80, 0x04, 0x00}, 0));
  std::vector<unsigned char> out(kMaxBlockSize);
  // Starts as true because a missing identifier yields the same error text, and the test could
  // then pass without the length being looked at.
  bool seen = true;
  auto r = DecodeChunk(chunk, seen, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "snappy: corrupt input");
}

TEST(DecodeChunk, AsksForExactlyTheBytesOfTheNextChunk) {
  auto wire = Encode(TextLike(1000));
  std::vector<unsigned char> out(kMaxBlockSize);
  bool seen = false;
  auto step = DecodeChunk(std::span(wire).first(2), seen, out);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->kind, DecodeStep::kNeedMore);
  // need is the total counted from the start of the chunk, not the two bytes still missing.
  EXPECT_EQ(step->need, 4u);

  // Although the whole wire is passed, one call handles one chunk: here just the identifier, which
  // also sets seen.
  step = DecodeChunk(wire, seen, out);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->kind, DecodeStep::kSkip);
  EXPECT_EQ(step->skip, 10u);
  EXPECT_TRUE(seen);

  // The decoder keeps no position, so the caller drops the skipped bytes before the next call.
  auto rest = std::span(wire).subspan(10);
  const std::size_t chunk_size = 4 + (rest[1] | rest[2] << 8 | rest[3] << 16);
  step = DecodeChunk(rest.first(chunk_size - 1), seen, out);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->kind, DecodeStep::kNeedMore);
  // One byte is missing, yet need is again the full chunk size including its header.
  EXPECT_EQ(step->need, chunk_size);

  step = DecodeChunk(rest, seen, out);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->kind, DecodeStep::kData);
  // consumed counts bytes of the wire, produced counts decoded bytes in out.
  EXPECT_EQ(step->consumed, chunk_size);
  EXPECT_EQ(step->produced, 1000u);

  // A skippable chunk is skipped on its header alone, however long its body.
  auto skippable = Chunk(0x99, std::vector<unsigned char>(300000));
  step = DecodeChunk(std::span(skippable).first(4), seen, out);
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->kind, DecodeStep::kSkip);
  // 4 header bytes plus 300000 of body. skip may exceed the input passed in, so a caller has to go
  // on discarding bytes as they arrive.
  EXPECT_EQ(step->skip, 300004u);
}

}  // namespace
}  // namespace brindlow::net::snappy_frame
