// Payloads for transfer tests: every byte value appears, and no two positions of a
// short period look alike, so lost, doubled or reordered chunks are noticed.
#pragma once

#include <cstdint>
#include <string>

namespace brindlow::test {

inline std::string PatternBytes(std::size_t size, std::uint32_t seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace brindlow::test
