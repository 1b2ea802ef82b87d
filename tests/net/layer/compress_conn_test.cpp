/*
 * Tests the compressing connection layer, which writes and reads the snappy framing format. The
 * writer is checked against a RecordingConn that keeps each write apart, so both the bytes and
 * their grouping into writes are seen. The reader gets its bytes through a Pipe, from our own
 * writer, from deliberately damaged streams or from a Go peer. Layers made by CompressStream come
 * with a `recycle` function that hands their codecs back for reuse, and the stream must not be
 * used after it is called.
 */
#include "net/layer/compress_conn.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "layer_support.h"
#include "net/layer/crc32c.h"
#include "net/layer/snappy_frame.h"
#include "net/pipe.h"
#include "support/run.h"

namespace brindlow::net {
namespace {

using test::ByteVec;
using test::ReadToEnd;
using test::ToBytes;
using test::WriteAll;

// `length` excludes the four header bytes, so a chunk takes 4 + length bytes on the wire.
struct Chunk {
  unsigned type;
  std::size_t length;  // checksum + data
};

// The chunk headers of a framed stream (the identifier is a chunk of type 0xff).
std::vector<Chunk> ChunksOf(const ByteVec& wire) {
  std::vector<Chunk> chunks;
  // Stops when fewer than four bytes remain. The chunk bodies are not looked at or checked against
  // the end of the stream.
  for (std::size_t off = 0; off + 4 <= wire.size();) {
    // One type byte, then a 24-bit little-endian length: 01 ec 03 00 is type 1 with 0x3ec = 1004
    // bytes, and the next header lies 1008 bytes further on.
    Chunk c{wire[off], std::size_t(wire[off + 1]) | std::size_t(wire[off + 2]) << 8 | std::size_t(wire[off + 3]) << 16};
    chunks.push_back(c);
    off += 4 + c.length;
  }
  return chunks;
}

// A compressing layer over a connection that records each write call.
struct WriterTest : ::testing::Test {
  asio::io_context io;
  // Not owned: the recorder belongs to `layered`, so the pointer is taken before the move and is
  // valid only as long as that layer lives.
  test::RecordingConn* rec = nullptr;
  ConnPtr layered;
  std::function<void()> recycle;
  WriterTest() {
    auto r = std::make_unique<test::RecordingConn>(io.get_executor());
    rec = r.get();
    std::tie(layered, recycle) = CompressStream(std::move(r));
  }
  // The destructor's body runs before the members are destroyed, so `layered` still exists when
  // its codecs are handed back.
  ~WriterTest() override { recycle(); }
  void Write(const ByteVec& data) {
    test::RunAsync(io, [&]() -> Awaitable<void> { EXPECT_FALSE(co_await WriteAll(*layered, data)); });
  }
};

// A chunk holds at most 65536 bytes of input, so a single write of 70000 has to become two.
TEST_F(WriterTest, SeventyThousandBytesMakeIdentifierAndTwoChunks) {
  const auto data = test::TextLike(70000);
  Write(data);
  const auto wire = rec->wire();
  auto chunks = ChunksOf(wire);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, 0xffu);
  EXPECT_EQ(chunks[1].type, 0x00u);
  EXPECT_EQ(chunks[2].type, 0x00u);
  // The chunks hold 65536 and 4464 bytes of input, in order.
  auto back = snappy_frame::DecodeAll(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data);
  // Cuts out the first data chunk: the identifier takes 10 bytes, then come the 4-byte header and
  // the body. The identifier is put back in front because a framed stream has to begin with it.
  ByteVec first(wire.begin() + 10, wire.begin() + 10 + 4 + static_cast<std::ptrdiff_t>(chunks[1].length));
  first.insert(first.begin(), snappy_frame::kStreamIdentifier.begin(), snappy_frame::kStreamIdentifier.end());
  auto first_data = snappy_frame::DecodeAll(first);
  ASSERT_TRUE(first_data.ok());
  EXPECT_EQ(first_data->size(), 65536u);
  // Compressed chunks go out in one write each, the identifier with the first.
  ASSERT_EQ(rec->writes.size(), 2u);
  EXPECT_EQ(rec->writes[0].size(), 10 + 4 + chunks[1].length);
}

TEST_F(WriterTest, IncompressiblePieceGoesRawInTwoWrites) {
  const auto data = test::RandomBytes(1000);
  Write(data);
  ASSERT_EQ(rec->writes.size(), 2u);
  // First write: identifier and the chunk header with the checksum of the data.
  ByteVec expected(snappy_frame::kStreamIdentifier.begin(), snappy_frame::kStreamIdentifier.end());
  // The checksum covers the uncompressed data and is stored masked, as the framing format asks.
  const auto crc = MaskedCrc32c(data);
  for (unsigned char c : {0x01, 0xec, 0x03, 0x00}) expected.push_back(c);  // 4 + 1000 = 0x3ec
  for (int i = 0; i < 4; ++i) expected.push_back(static_cast<unsigned char>(crc >> (8 * i)));
  EXPECT_EQ(rec->writes[0], expected);
  EXPECT_EQ(rec->writes[1], data);  // then the caller's bytes untouched
}

TEST_F(WriterTest, IdentifierOnlyInFrontOfTheFirstWrite) {
  Write(ToBytes("abc"));
  Write(ToBytes("def"));
  auto chunks = ChunksOf(rec->wire());
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, 0xffu);
  // Three bytes cannot shrink, so they go as raw chunks of type 1.
  EXPECT_EQ(chunks[1].type, 0x01u);
  EXPECT_EQ(chunks[2].type, 0x01u);
  // Each chunk is 4 bytes of header, 4 of checksum and 3 of data, so the total is 10 + 2 * 11 =
  // 32.
  EXPECT_EQ(rec->wire().size(), 10u + 2 * (8u + 3u));
}

TEST_F(WriterTest, WriteErrorIsSticky) {
  rec->write_error = asio::error::connection_reset;
  test::RunAsync(io, [&]() -> Awaitable<void> {
    EXPECT_EQ(co_await WriteAll(*layered, ToBytes("x")), asio::error::connection_reset);
    // The connection below works again, so the second failure can only come from the error the
    // layer remembered.
    rec->write_error = {};
    EXPECT_EQ(co_await WriteAll(*layered, ToBytes("y")), asio::error::connection_reset);
  });
  EXPECT_TRUE(rec->writes.empty());
}

// A compressing end on each side of a pipe.
struct CompressPair : ::testing::Test {
  asio::io_context io;
  ConnPtr a, b;
  CompressPair() {
    auto [pa, pb] = Pipe(io.get_executor(), 4096);
    a = CompressStreamUnpooled(std::move(pa));
    b = CompressStreamUnpooled(std::move(pb));
  }
};

TEST_F(CompressPair, RoundTripWithTinyAndLargeReads) {
  const auto text = test::TextLike(200000), noise = test::RandomBytes(150000);
  // Reads of one byte, of a fraction of a chunk, and of more than the 65536 bytes a chunk can
  // hold. The first two make the reader keep the rest of a decoded chunk for later calls.
  for (std::size_t chunk : {1u, 100u, 70000u}) {
    SCOPED_TRACE(chunk);
    // Each size needs a new pair, because the writer closed `a` at the end of the turn before.
    auto [pa, pb] = Pipe(io.get_executor(), 4096);
    a = CompressStreamUnpooled(std::move(pa));
    b = CompressStreamUnpooled(std::move(pb));
    ByteVec sent;
    test::RunAsync(io, [&]() -> Awaitable<void> {
      auto writer = [&]() -> Awaitable<void> {
        // Text, noise, text: compressed and raw chunks alternate within one stream.
        for (const auto* d : {&text, &noise, &text}) {
          EXPECT_FALSE(co_await WriteAll(*a, *d));
          sent.insert(sent.end(), d->begin(), d->end());
        }
        a->Close();
      };
      // The writer runs beside the reader, since its 550000 bytes are far more than the pipe is
      // set up for. It uses `sent` and its own closure by reference; both outlive it because
      // ReadToEnd returns only after the writer's last step, the Close.
      asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
      auto got = co_await ReadToEnd(*b, chunk);
      EXPECT_EQ(got.ec, asio::error::eof);
      EXPECT_EQ(got.data.size(), sent.size());
      EXPECT_TRUE(got.data == sent);
    });
  }
}

TEST_F(CompressPair, WritesAfterCloseFail) {
  test::RunAsync(io, [&]() -> Awaitable<void> {
    a->Close();
    // A second Close must do no harm.
    a->Close();
    EXPECT_TRUE(co_await WriteAll(*a, ToBytes("late")));
    auto got = co_await ReadToEnd(*b);
    EXPECT_EQ(got.ec, asio::error::eof);  // nothing was sent: an empty stream
    EXPECT_TRUE(got.data.empty());
  });
}

// The reader's answer to damaged wire bytes.
TEST(CompressReader, DamagedStreams) {
  // The undamaged stream: 5000 bytes fit in one chunk, so the wire is the identifier followed by a
  // single data chunk.
  ByteVec good;
  {
    asio::io_context io;
    auto r = std::make_unique<test::RecordingConn>(io.get_executor());
    auto* rec = r.get();
    auto c = CompressStreamUnpooled(std::move(r));
    test::RunAsync(io, [&]() -> Awaitable<void> { co_await WriteAll(*c, test::TextLike(5000)); });
    good = rec->wire();
  }
  auto flipped = good;
  flipped[good.size() / 2] ^= 0x40;
  auto bad_crc = good;
  // Index 14: 10 bytes of identifier, then the 4-byte chunk header. The data stays intact, so only
  // the comparison of checksums can catch this.
  bad_crc[10 + 4] ^= 0x01;  // first checksum byte
  const struct {
    const char* name;
    ByteVec wire;
    std::string error;  // empty: the stream reads clean to its end
    std::size_t data;   // bytes delivered before the error
  } cases[] = {
      {"intact", good, "", 5000},
      {"flipped data byte", flipped, "snappy: corrupt input", 0},
      {"checksum mismatch", bad_crc, "snappy: corrupt input", 0},
      {"cut inside the chunk", ByteVec(good.begin(), good.end() - 1), "snappy: corrupt input", 0},
      {"reserved chunk type", [&] {
         auto w = good;
         // An empty chunk of type 5, in the range a reader may not skip. It follows the good
         // chunk, so the 5000 bytes are still delivered before the error.
         w.insert(w.end(), {0x05, 0x00, 0x00, 0x00});
         return w;
       }(), "snappy: unsupported input", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [pa, pb] = Pipe(io.get_executor());
    auto reader = CompressStreamUnpooled(std::move(pa));
    test::RunAsync(io, [&]() -> Awaitable<void> {
      // The write finishes before reading starts, so a new case must stay small enough for the
      // pipe to take without a reader.
      co_await WriteAll(*pb, c.wire);
      pb->Close();
      auto got = co_await ReadToEnd(*reader, 1024);
      // Zero for the damaged chunks: nothing of a chunk is handed out before its checksum has been
      // verified.
      EXPECT_EQ(got.data.size(), c.data);
      if (c.error.empty()) {
        EXPECT_EQ(got.ec, asio::error::eof);
      } else {
        EXPECT_EQ(got.ec.message(), c.error);
        // Sticky: the same error again.
        char x;
        auto [ec, n] = co_await reader->async_read_some(asio::buffer(&x, 1), kUseTuple);
        EXPECT_EQ(ec, got.ec);
      }
    });
  }
}

TEST(CompressStream, RecycledStreamRefusesWorkAndItsCodecsStartOver) {
  asio::io_context io;
  auto [pa, pb] = Pipe(io.get_executor());
  auto [c, recycle] = CompressStream(std::move(pa));
  test::RunAsync(io, [&]() -> Awaitable<void> {
    EXPECT_FALSE(co_await WriteAll(*c, ToBytes("before")));
    // Called while `c` is still alive: from here on reads and writes must fail and leave the
    // returned codecs alone, as another stream may hold them.
    recycle();
    EXPECT_TRUE(co_await WriteAll(*c, ToBytes("after")));
    char x;
    auto [ec, n] = co_await c->async_read_some(asio::buffer(&x, 1), kUseTuple);
    EXPECT_TRUE(ec);
  });
  // The next stream takes the recycled codecs from the pool; it must begin with
  // its own stream identifier.
  auto r = std::make_unique<test::RecordingConn>(io.get_executor());
  auto* rec = r.get();
  auto [c2, recycle2] = CompressStream(std::move(r));
  test::RunAsync(io, [&]() -> Awaitable<void> { co_await WriteAll(*c2, ToBytes("fresh")); });
  ASSERT_FALSE(rec->writes.empty());
  // "before" left the old codec past its identifier. Had its state not been reset, this stream
  // would start directly with a data chunk.
  EXPECT_EQ(ByteVec(rec->writes[0].begin(), rec->writes[0].begin() + 10),
            ByteVec(snappy_frame::kStreamIdentifier.begin(), snappy_frame::kStreamIdentifier.end()));
  recycle2();
}

// Go's github.com/golang/snappy framing reader and writer: a peer we did not write.
class GoSnappyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing peer gives this
    // message and not a failed command.
    ASSERT_TRUE(std::filesystem::exists(SNAPPY_PEER))
        << "Go snappy peer missing at " << SNAPPY_PEER << " (build target snappy_peer; scripts/install-deps)";
  }
  // Our writer, in writes of `step` bytes, into a file.
  ByteVec Compress(const ByteVec& data, std::size_t step) {
    asio::io_context io;
    auto r = std::make_unique<test::RecordingConn>(io.get_executor());
    auto* rec = r.get();
    auto [c, recycle] = CompressStream(std::move(r));
    test::RunAsync(io, [&]() -> Awaitable<void> {
      for (std::size_t off = 0; off < data.size(); off += step) {
        EXPECT_FALSE(co_await WriteAll(*c, std::span(data).subspan(off, std::min(step, data.size() - off))));
      }
    });
    recycle();
    // The bytes are copied into the return value before `c`, and the recorder with it, is
    // destroyed.
    return rec->wire();
  }
};

struct PeerCase {
  const char* name;
  ByteVec data;
  std::size_t write_size;
};

std::vector<PeerCase> PeerCases() {
  // Writes of 70000 each split into a full chunk and one of 4464 bytes, writes of 65536 fill a
  // chunk exactly, and writes of 1000 make many small chunks. Random data adds raw chunks to each
  // pattern.
  return {
      {"text in 70000-byte writes", test::TextLike(300000), 70000},
      {"random in 70000-byte writes", test::RandomBytes(210000), 70000},
      {"text in 1000-byte writes", test::TextLike(50000), 1000},
      {"random in 65536-byte writes", test::RandomBytes(131072), 65536},
      {"three bytes", ToBytes("abc"), 3},
  };
}

TEST_F(GoSnappyPeer, ReadsWhatWeWrite) {
  for (const auto& c : PeerCases()) {
    SCOPED_TRACE(c.name);
    auto in = test::ScratchPath("ours.sz"), out = test::ScratchPath("decoded.bin");
    test::WriteFile(in, Compress(c.data, c.write_size));
    auto r = test::RunCommand(std::string(SNAPPY_PEER) + " decode " + in.string() + " " + out.string());
    // The peer's error output is part of the message, as the exit status alone would not tell what
    // it rejected.
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(test::ReadFile(out) == c.data);
  }
}

TEST_F(GoSnappyPeer, WeReadWhatItWrites) {
  for (const auto& c : PeerCases()) {
    SCOPED_TRACE(c.name);
    auto in = test::ScratchPath("plain.bin"), out = test::ScratchPath("theirs.sz");
    test::WriteFile(in, c.data);
    // The peer gets the write size too, so its stream is cut into pieces in the way ours is in the
    // opposite test.
    auto r = test::RunCommand(std::string(SNAPPY_PEER) + " encode " + in.string() + " " + out.string() + " " +
                              std::to_string(c.write_size));
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    asio::io_context io;
    auto [pa, pb] = Pipe(io.get_executor());
    auto [reader, recycle] = CompressStream(std::move(pa));
    const auto wire = test::ReadFile(out);
    test::RunAsync(io, [&]() -> Awaitable<void> {
      // The lambda itself is passed, not its awaitable, so co_spawn keeps the closure alive while
      // the coroutine runs. It writes in the background because the stream can be larger than the
      // pipe holds.
      asio::co_spawn(co_await asio::this_coro::executor, [&]() -> Awaitable<void> {
        co_await WriteAll(*pb, wire);
        pb->Close();
      }, asio::detached);
      auto got = co_await ReadToEnd(*reader, 8192);
      EXPECT_EQ(got.ec, asio::error::eof);
      EXPECT_TRUE(got.data == c.data);
    });
    // Handed back only after the reader has reached the end of the stream.
    recycle();
  }
}

}  // namespace
}  // namespace brindlow::net
