/*
 * Computes an MD4 digest in one call: Md4 feeds whole 64-byte blocks to Block, then hashes the
 * padded remainder as one or two more. The local state array carries the running result from block
 * to block.
 */
#include "net/proxy/md4.h"

#include <cstring>

namespace brindlow::net::proxy {

namespace {

// s must lie between 1 and 31, since a shift by 32 is undefined; the tables below stay within 3 to
// 19.
inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

// Reads exactly 64 bytes at p, one at a time, so neither alignment nor the host's byte order
// matters.
void Block(std::uint32_t state[4], const std::uint8_t* p) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 | std::uint32_t(p[4 * i + 2]) << 16 |
           std::uint32_t(p[4 * i + 3]) << 24;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  static constexpr int kS1[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t t = a + F(b, c, d) + x[i];
    // The four variables swap roles at each step and are back in their places after 16. The order
    // counts: each old value is copied before it is overwritten.
    a = d, d = c, c = b, b = Rotl(t, kS1[i % 4]);
  }
  static constexpr int kS2[4] = {3, 5, 9, 13};
  static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t t = a + G(b, c, d) + x[kOrder2[i]] + 0x5a827999u;
    a = d, d = c, c = b, b = Rotl(t, kS2[i % 4]);
  }
  static constexpr int kS3[4] = {3, 9, 11, 15};
  static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t t = a + H(b, c, d) + x[kOrder3[i]] + 0x6ed9eba1u;
    a = d, d = c, c = b, b = Rotl(t, kS3[i % 4]);
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
}

}  // namespace

std::array<std::uint8_t, 16> Md4(std::string_view data) {
  std::uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size();
  for (; n >= 64; p += 64, n -= 64) Block(state, p);

  // Padding: 0x80, zeros to 56 mod 64, then the bit length little-endian.
  std::uint8_t tail[128] = {};
  std::memcpy(tail, p, n);
  tail[n] = 0x80;
  // The marker and the length take 9 bytes: a remainder of 55 fills 64 exactly, while 56 needs a
  // second block.
  const std::size_t tail_len = n < 56 ? 64 : 128;
  const std::uint64_t bits = std::uint64_t(data.size()) * 8;
  // Counts the bits of the whole input, not of the remainder: 3 bytes give 24, stored in tail[56].
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  Block(state, tail);
  if (tail_len == 128) Block(state, tail + 64);

  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
  }
  return out;
}

}  // namespace brindlow::net::proxy
