// Hex helpers for byte-exact expectations.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace brindlow::test {

// Writes the high four bits first and keeps leading zeros, so byte 0x0a gives "0a".
inline std::string Hex(std::span<const unsigned char> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Takes digits in pairs, so "0a0b" gives 10, 11; an unpaired last digit is ignored.
inline std::vector<unsigned char> Unhex(const std::string& s) {
  std::vector<unsigned char> b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

inline std::vector<unsigned char> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace brindlow::test
