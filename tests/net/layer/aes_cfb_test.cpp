/*
 * Checks the AES-128 CFB stream cipher, its key derivation and the sealed blocks built on them.
 * Fixed vectors pin the key derivation and the cipher's output; random data is then compared with
 * OpenSSL's own CFB. The cipher tests run on both engines and cut the input in many ways, since an
 * AesCfb object has to carry its position inside a block from one Apply to the next. The
 * sealed-block tests go through encryption and decryption together and probe the shortest lengths.
 */
#include "net/layer/aes_cfb.h"

#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "hex.h"

namespace brindlow::net {
namespace {

using test::Bytes;
using test::Hex;
using test::Unhex;

// Known answers computed with Python's hashlib.pbkdf2_hmac('sha1', secret, b'qek', 64, 16).
TEST(DeriveStreamKey, MatchesPbkdf2HmacSha1WithTheFixedSalt) {
  const struct {
    const char* secret;
    const char* key;
  } cases[] = {
      {"", "fe5562d8cd9538d01e32412f616ad739"},
      {"token", "d88a940b59926d9ed29209258de0cf4e"},
      {"secret-key-123", "ce3174b6d1b5a776e0e93a284a852139"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(DeriveStreamKey(c.secret)), c.key) << "secret '" << c.secret << "'";
}

// NIST SP 800-38A, F.3.13 CFB128-AES128.Encrypt.
struct NistVector : ::testing::Test {
  StreamKey key{};
  StreamIV iv{};
  std::vector<unsigned char> plain = Unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  std::string cipher =
      "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
      "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6";
  // The vector's IV is simply the bytes 0 to 15 in order.
  NistVector() {
    auto k = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
    std::copy(k.begin(), k.end(), key.begin());
    for (unsigned i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(i);
  }
};

constexpr AesCfb::Engine kEngines[] = {AesCfb::Engine::kFastest, AesCfb::Engine::kOpenSsl};

TEST_F(NistVector, AnySplitOfTheInputGivesTheSameKeyStream) {
  for (auto engine : kEngines) {
    // Sizes below, at and just past the 16-byte block, and the whole 64 bytes in one call. A step
    // of 17 cuts the input into 17, 17, 17 and 13, so each call but the first starts inside a
    // block.
    for (std::size_t step : {1u, 3u, 15u, 16u, 17u, 64u}) {
      AesCfb enc(key, iv, AesCfb::Mode::kEncrypt, engine);
      auto buf = plain;
      for (std::size_t off = 0; off < buf.size(); off += step) {
        enc.Apply(std::span(buf).subspan(off, std::min(step, buf.size() - off)));
      }
      EXPECT_EQ(Hex(buf), cipher) << "engine " << int(engine) << " step " << step;

      AesCfb dec(key, iv, AesCfb::Mode::kDecrypt, engine);
      // Decrypts in place what the encryption above left in `buf`, so both directions meet the
      // same cuts.
      for (std::size_t off = 0; off < buf.size(); off += step) {
        dec.Apply(std::span(buf).subspan(off, std::min(step, buf.size() - off)));
      }
      EXPECT_EQ(buf, plain) << "engine " << int(engine) << " step " << step;
    }
  }
}

// OpenSSL's CFB-128 in one call: what every engine and every split must reproduce.
std::vector<unsigned char> OpenSslCfb(const StreamKey& key, const StreamIV& iv, bool encrypt,
                                      const std::vector<unsigned char>& in) {
  std::vector<unsigned char> out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The direction matters even though CFB runs AES forwards both ways: the ciphertext is fed back,
  // which is the output when encrypting and the input when decrypting.
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
  // CFB needs no padding, so one update yields as many bytes as went in and there is no final
  // block to collect.
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Random keys, IVs, data and cuts: short pieces cross block edges every which way,
// long ones run the bulk loops (eight blocks at a time when decrypting) with a
// partial block on either side; the cipher is moved mid-stream as a layer's state is.
TEST(AesCfbChunking, RandomSplitsMatchOpenSslExactly) {
  // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
  std::mt19937_64 rng(20261216);
  auto byte = [&] { return static_cast<unsigned char>(rng()); };
  for (auto engine : kEngines) {
    for (auto mode : {AesCfb::Mode::kEncrypt, AesCfb::Mode::kDecrypt}) {
      for (bool in_place : {true, false}) {
        for (int round = 0; round < 20; ++round) {
          StreamKey key;
          StreamIV iv;
          for (auto& b : key) b = byte();
          for (auto& b : iv) b = byte();
          // From 1 to 70000 bytes. Random bytes serve as input for decryption too, as any byte
          // string is valid CFB ciphertext.
          std::vector<unsigned char> input(1 + rng() % 70000);
          for (auto& b : input) b = byte();
          const auto want = OpenSslCfb(key, iv, mode == AesCfb::Mode::kEncrypt, input);

          auto cfb = std::make_unique<AesCfb>(key, iv, mode, engine);
          std::vector<unsigned char> got = input;
          std::vector<unsigned char> out(input.size());
          std::size_t off = 0;
          while (off < input.size()) {
            const std::size_t limits[] = {18, 300, 20000};
            // The remainder can be 0, so empty pieces occur and must leave the stream position
            // alone. The loop still ends, because later draws move it on. With the limit 18 the
            // pieces are 0 to 17 bytes long, just past a block.
            std::size_t step = std::min<std::size_t>(rng() % limits[rng() % 3], input.size() - off);
            unsigned char* dst = in_place ? got.data() + off : out.data() + off;
            // When not in place, `got` remains the untouched input and the result gathers in
            // `out`, which is copied over before the comparison.
            cfb->Apply(got.data() + off, dst, step);
            off += step;
            // About one piece in sixteen is followed by a move, often in the middle of a block, so
            // the partial block's state has to move along.
            if (rng() % 16 == 0) cfb = std::make_unique<AesCfb>(std::move(*cfb));
          }
          if (!in_place) got = out;
          ASSERT_EQ(got, want) << "engine " << int(engine) << (mode == AesCfb::Mode::kEncrypt ? " encrypt" : " decrypt")
                               << (in_place ? " in place" : " to another buffer") << " round " << round
                               << " length " << input.size();
        }
      }
    }
  }
}

TEST(SealedBlock, RoundTripsAndUsesAFreshIV) {
  const auto message = Bytes("hole punching datagram");
  auto a = EncryptBlock(message, "sk");
  auto b = EncryptBlock(message, "sk");
  ASSERT_TRUE(a.ok() && b.ok());
  // The 16 extra bytes are the IV; the message itself does not grow.
  EXPECT_EQ(a->size(), 16 + message.size());
  EXPECT_NE(*a, *b);  // another IV, another ciphertext

  auto back = DecryptBlock(*a, "sk");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, message);

  auto other_key = DecryptBlock(*a, "other");
  ASSERT_TRUE(other_key.ok());  // no authentication: a wrong key gives garbage, not an error
  EXPECT_NE(*other_key, message);
}

TEST(SealedBlock, LengthEdges) {
  // One byte less than the 16 that a sealed block needs at least.
  std::vector<unsigned char> short_block(15, 0x42);
  auto r = DecryptBlock(short_block, "sk");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "ciphertext too short");

  // The other side of that limit: an empty message seals to 16 bytes and must open to an empty
  // result, not to the error above.
  auto empty = EncryptBlock({}, "sk");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 16u);
  auto back = DecryptBlock(*empty, "sk");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
}

}  // namespace
}  // namespace brindlow::net
