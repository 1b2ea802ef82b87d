/*
 * Checks the encrypting stream layer from both sides: the bytes it puts on the wire, and what its
 * reader reports when the wire is cut short, closed or keyed differently. The format under test is
 * a 16-byte IV followed by AES-CFB ciphertext exactly as long as the plaintext. Some tests look at
 * the raw far end of a pipe, some wrap both ends, and some put a recording connection underneath
 * to count calls. Results filled in by a coroutine are checked after RunAsync returns, so the
 * tests count on it having finished by then.
 */
#include "net/layer/crypto_conn.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "hex.h"
#include "layer_support.h"
#include "net/layer/aes_cfb.h"
#include "net/pipe.h"
#include "support/run.h"

namespace brindlow::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::ByteVec;
using test::ReadToEnd;
using test::ToBytes;
using test::WriteAll;

// The ciphertext that the key of `secret` and the IV at the head of `wire` give for
// `plain`, computed apart from the layer.
ByteVec ExpectedWire(std::string_view secret, const ByteVec& wire, const ByteVec& plain) {
  StreamIV iv;
  // The IV differs from run to run, so the expectation has to borrow it from the wire itself.
  // `wire` must hold at least 16 bytes; callers assert its size first.
  std::copy_n(wire.begin(), 16, iv.begin());
  ByteVec out(wire.begin(), wire.begin() + 16);
  out.resize(16 + plain.size());
  AesCfb(DeriveStreamKey(secret), iv, AesCfb::Mode::kEncrypt).Apply(plain.data(), out.data() + 16, plain.size());
  return out;
}

// An encrypting layer over one end of a pipe; the test sees the raw other end.
struct CryptoTest : ::testing::Test {
  asio::io_context io;
  ConnPtr layered, raw;
  CryptoTest() {
    auto [a, b] = Pipe(io.get_executor());
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    auto e = EncryptStream(std::move(a), "token");
    EXPECT_TRUE(e.ok());
    layered = std::move(*e);
    raw = std::move(b);
  }
  // Writes each part through the layer, closes it, and returns the raw wire bytes.
  ByteVec WireOf(std::vector<std::string> parts) {
    ByteVec wire;
    test::RunAsync(io, [&]() -> Awaitable<void> {
      for (const auto& p : parts) EXPECT_FALSE(co_await WriteAll(*layered, ToBytes(p)));
      layered->Close();
      // The writes finish before this read starts, so the parts must fit in the pipe. ReadToEnd
      // returns only because the layer was closed. That also limits a fixture to one WireOf call.
      wire = (co_await ReadToEnd(*raw)).data;
    });
    return wire;
  }
};

TEST_F(CryptoTest, AbcIsNineteenBytesHoweverItIsSplit) {
  auto whole = WireOf({"abc"});
  ASSERT_EQ(whole.size(), 19u);
  EXPECT_EQ(whole, ExpectedWire("token", whole, ToBytes("abc")));
}

TEST_F(CryptoTest, SplitWritesGiveTheBytesOfOneWrite) {
  auto split = WireOf({"a", "b", "c"});
  // 16 bytes of IV plus one byte from each of three writes. A fresh IV per write would give 51.
  ASSERT_EQ(split.size(), 19u);  // one IV, however many writes
  EXPECT_EQ(split, ExpectedWire("token", split, ToBytes("abc")));
}

TEST_F(CryptoTest, UnusedWriterSendsNoIV) {
  // The IV travels with the first data, not at construction or close, so a layer that is closed
  // unused leaves the wire empty.
  EXPECT_TRUE(WireOf({}).empty());
}

TEST_F(CryptoTest, ReaderThatGetsLessThanAnIVSeesEndOfStreamAndNoData) {
  test::RunAsync(io, [&]() -> Awaitable<void> {
    // One byte short of a full IV, so the reader can never start decrypting. A cut-off IV is
    // reported as plain eof, with none of the 15 bytes passed up as data.
    EXPECT_FALSE(co_await WriteAll(*raw, ByteVec(15, 0x11)));
    raw->Close();
    auto got = co_await ReadToEnd(*layered);
    EXPECT_TRUE(got.data.empty());
    EXPECT_EQ(got.ec, asio::error::eof);
    // Sticky: the next read fails the same way without touching the stream.
    char c;
    auto [ec, n] = co_await layered->async_read_some(asio::buffer(&c, 1), kUseTuple);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
  });
}

TEST_F(CryptoTest, WriteErrorIsSticky) {
  test::RunAsync(io, [&]() -> Awaitable<void> {
    raw->Close();
    EXPECT_EQ(co_await WriteAll(*layered, ToBytes("x")), asio::error::broken_pipe);
    // The second write must report the original error again, not a different one or success.
    EXPECT_EQ(co_await WriteAll(*layered, ToBytes("y")), asio::error::broken_pipe);
  });
}

TEST(CryptoStream, TwoConnectionsWithOneTokenUseDifferentIVs) {
  asio::io_context io;
  auto [a1, b1] = Pipe(io.get_executor());
  auto [a2, b2] = Pipe(io.get_executor());
  auto e1 = EncryptStream(std::move(a1), "token");
  auto e2 = EncryptStream(std::move(a2), "token");
  ASSERT_TRUE(e1.ok() && e2.ok());
  test::RunAsync(io, [&]() -> Awaitable<void> {
    const auto plain = ToBytes("same plaintext on both connections");
    co_await WriteAll(**e1, plain);
    co_await WriteAll(**e2, plain);
    (*e1)->Close();
    (*e2)->Close();
    auto w1 = (co_await ReadToEnd(*b1)).data;
    auto w2 = (co_await ReadToEnd(*b2)).data;
    EXPECT_EQ(w1.size(), 16 + plain.size());
    // Key and plaintext are the same on both connections, so only the IV can make the wires
    // differ. Reusing one IV under one key would expose where two streams begin alike.
    EXPECT_NE(ByteVec(w1.begin(), w1.begin() + 16), ByteVec(w2.begin(), w2.begin() + 16));
    EXPECT_NE(w1, w2);
  });
}

// Two encrypted ends talk both ways at once; large data, small reads.
TEST(CryptoStream, BothDirectionsRoundTrip) {
  asio::io_context io;
  auto [a, b] = Pipe(io.get_executor(), 1000);
  auto ea = EncryptStream(std::move(a), "shared");
  auto eb = EncryptStream(std::move(b), "shared");
  ASSERT_TRUE(ea.ok() && eb.ok());
  const auto to_b = test::RandomBytes(300000, 1), to_a = test::TextLike(123457);
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto send = [](Conn& c, const ByteVec& data) -> Awaitable<void> {
      EXPECT_FALSE(co_await WriteAll(c, data));
    };
    // Stops after `n` bytes instead of at end of stream, because neither side closes here and a
    // read to the end would never return. An early error leaves `got` short, which the comparisons
    // below then catch.
    auto recv = [](Conn& c, std::size_t n, std::size_t chunk) -> Awaitable<ByteVec> {
      ByteVec got;
      ByteVec buf(chunk);
      while (got.size() < n) {
        auto [ec, k] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
        if (ec) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
      }
      co_return got;
    };
    // All four coroutines run concurrently, so a sender held up by a full pipe is released by its
    // reader. The void results of the senders are dropped, which leaves just the two received byte
    // vectors.
    auto [got_b, got_a] = co_await ((send(**ea, to_b) && recv(**eb, to_b.size(), 777)) &&
                                    (send(**eb, to_a) && recv(**ea, to_a.size(), 5000)));
    EXPECT_EQ(got_b, to_b);
    EXPECT_EQ(got_a, to_a);
  });
}

TEST(CryptoStream, AnotherKeyReadsGarbageNotAnError) {
  asio::io_context io;
  auto [a, b] = Pipe(io.get_executor());
  auto ea = EncryptStream(std::move(a), "one");
  auto eb = EncryptStream(std::move(b), "two");
  test::RunAsync(io, [&]() -> Awaitable<void> {
    co_await WriteAll(**ea, ToBytes("hello"));
    (*ea)->Close();
    auto got = co_await ReadToEnd(**eb);
    EXPECT_EQ(got.ec, asio::error::eof);
    // CFB carries no integrity check, so a wrong key cannot be noticed: five bytes still come out,
    // followed by an ordinary eof.
    EXPECT_EQ(got.data.size(), 5u);
    EXPECT_NE(got.data, ToBytes("hello"));
  });
}

TEST(CryptoStream, CloseClosesTheStreamOnce) {
  asio::io_context io;
  auto rec = std::make_unique<test::RecordingConn>(io.get_executor());
  // Keep a raw pointer before ownership moves into the layer; it is valid only while `e` is alive.
  auto* seen = rec.get();
  auto e = EncryptStream(std::move(rec), "k");
  ASSERT_TRUE(e.ok());
  (*e)->Close();
  (*e)->Close();
  io.poll();  // a close from outside the executor runs there
  EXPECT_EQ(seen->closes, 1);
}

TEST(CryptoStream, IVAndFirstCiphertextGoOutInOneWrite) {
  asio::io_context io;
  auto rec = std::make_unique<test::RecordingConn>(io.get_executor());
  auto* seen = rec.get();
  auto e = EncryptStream(std::move(rec), "k");
  test::RunAsync(io, [&]() -> Awaitable<void> {
    co_await WriteAll(**e, ToBytes("first"));
    co_await WriteAll(**e, ToBytes("second"));
  });
  // RecordingConn keeps one entry per write call, so 21 bytes in the first entry show that IV and
  // data were gathered into one call. The 6 bytes in the second show that the IV is not repeated.
  ASSERT_EQ(seen->writes.size(), 2u);
  EXPECT_EQ(seen->writes[0].size(), 16u + 5u);
  EXPECT_EQ(seen->writes[1].size(), 6u);
}

// The reader-writer over a borrowed stream speaks the same format.
TEST(CryptoReadWriter, InteroperatesWithEncryptStream) {
  asio::io_context io;
  auto [a, b] = Pipe(io.get_executor());
  auto rw = NewCryptoReadWriter(*a, "control");
  auto eb = EncryptStream(std::move(b), "control");
  ASSERT_TRUE(rw.ok() && eb.ok());
  test::RunAsync(io, [&]() -> Awaitable<void> {
    co_await WriteAll(**rw, ToBytes("ping"));
    co_await WriteAll(**eb, ToBytes("pong"));
    char buf[4];
    // Reads exactly four bytes, since neither side closes and there is no end of stream to wait
    // for.
    co_await asio::async_read(**eb, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, 4), "ping");
    co_await asio::async_read(**rw, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, 4), "pong");
  });
  rw->reset();  // the borrowed stream outlives the layer and stays usable
  EXPECT_EQ(a->LocalAddr().network, "pipe");
}

// `openssl enc -aes-128-cfb` with the same key and IV is an implementation we did
// not write; it must agree with the layer both ways.
TEST(CryptoStream, AgreesWithOpensslEnc) {
  // 100003 is 6250 blocks of 16 plus 3 bytes, so the stream ends inside a block, where CFB must
  // neither pad nor cut.
  const auto plain = test::RandomBytes(100003, 3);
  const auto key = DeriveStreamKey("token");
  asio::io_context io;
  auto rec = std::make_unique<test::RecordingConn>(io.get_executor());
  auto* recorded = rec.get();
  auto e = EncryptStream(std::move(rec), "token");
  test::RunAsync(io, [&]() -> Awaitable<void> {
    // Uneven writes: the key stream must run on across them.
    std::size_t off = 0, step = 1;
    while (off < plain.size()) {
      auto n = std::min(step, plain.size() - off);
      co_await WriteAll(**e, std::span(plain).subspan(off, n));
      off += n;
      // Steps run 1, 4, 13, 40, 121, putting the first boundaries at offsets 1, 5, 18 and 58, all
      // inside a cipher block.
      step = step * 3 + 1;
    }
  });
  const auto wire = recorded->wire();
  ASSERT_EQ(wire.size(), 16 + plain.size());
  const auto iv_hex = test::Hex(std::span(wire).first(16));

  auto plain_file = test::ScratchPath("plain.bin"), cipher_file = test::ScratchPath("cipher.bin");
  test::WriteFile(plain_file, plain);
  auto r = test::RunCommand("openssl enc -aes-128-cfb -K " + test::Hex(key) + " -iv " + iv_hex + " -in " +
                            plain_file.string() + " -out " + cipher_file.string());
  ASSERT_EQ(r.status, 0) << "openssl enc: " << r.stderr_text;
  // Given a raw key and IV, openssl writes bare ciphertext with no header, so it is compared with
  // the wire after its first 16 bytes.
  EXPECT_EQ(test::ReadFile(cipher_file), ByteVec(wire.begin() + 16, wire.end()));

  // And the layer reads what openssl encrypted under an IV of its choosing.
  const std::string other_iv = "000102030405060708090a0b0c0d0e0f";
  r = test::RunCommand("openssl enc -aes-128-cfb -K " + test::Hex(key) + " -iv " + other_iv + " -in " +
                       plain_file.string() + " -out " + cipher_file.string());
  ASSERT_EQ(r.status, 0) << "openssl enc: " << r.stderr_text;
  auto from_openssl = test::Unhex(other_iv);
  auto c = test::ReadFile(cipher_file);
  // Puts the IV in front of the ciphertext to form the layer's wire format by hand.
  from_openssl.insert(from_openssl.end(), c.begin(), c.end());
  auto [a2, b2] = Pipe(io.get_executor());
  auto d = EncryptStream(std::move(a2), "token");
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto feed = [&]() -> Awaitable<void> {
      co_await WriteAll(*b2, from_openssl);
      b2->Close();
    };
    // Feeding and reading run together, so the pipe need not hold all 100019 bytes at once. The
    // close in `feed` is what ends ReadToEnd.
    auto got = co_await (ReadToEnd(**d, 4096) && feed());
    EXPECT_EQ(got.ec, asio::error::eof);
    EXPECT_EQ(got.data, plain);
  });
}

}  // namespace
}  // namespace brindlow::net
