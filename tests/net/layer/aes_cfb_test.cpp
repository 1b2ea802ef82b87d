#include "net/layer/aes_cfb.h"

#include <gtest/gtest.h>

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
      {"secret-key-123", "ceeecfd5720cc5233df9995408dc3b72"},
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
  NistVector() {
    auto k = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
    std::copy(k.begin(), k.end(), key.begin());
    for (unsigned i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(i);
  }
};

TEST_F(NistVector, AnySplitOfTheInputGivesTheSameKeyStream) {
  for (std::size_t step : {1u, 3u, 15u, 16u, 17u, 64u}) {
    AesCfb enc(key, iv, AesCfb::Mode::kEncrypt);
    auto buf = plain;
    for (std::size_t off = 0; off < buf.size(); off += step) {
      enc.Apply(std::span(buf).subspan(off, std::min(step, buf.size() - off)));
    }
    EXPECT_EQ(Hex(buf), cipher) << "step " << step;

    AesCfb dec(key, iv, AesCfb::Mode::kDecrypt);
    for (std::size_t off = 0; off < buf.size(); off += step) {
      dec.Apply(std::span(buf).subspan(off, std::min(step, buf.size() - off)));
    }
    EXPECT_EQ(buf, plain) << "step " << step;
  }
}

TEST(SealedBlock, RoundTripsAndUsesAFreshIV) {
  const auto message = Bytes("hole punching datagram");
  auto a = EncryptBlock(message, "sk");
  auto b = EncryptBlock(message, "sk");
  ASSERT_TRUE(a.ok() && b.ok());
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
  std::vector<unsigned char> short_block(15, 0x42);
  auto r = DecryptBlock(short_block, "sk");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "ciphertext too short");

  auto empty = EncryptBlock({}, "sk");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 16u);
  auto back = DecryptBlock(*empty, "sk");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
}

}  // namespace
}  // namespace brindlow::net
