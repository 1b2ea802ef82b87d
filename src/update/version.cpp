/*
 * Reads and orders versions of three numbers. isVersion is the strict test, while compareVersions
 * accepts any text and counts missing or non-numeric parts as 0. Both work on Core, so suffixes
 * after "-" or "+" never affect the order: "1.2.0-beta" equals "1.2.0".
 */
#include "update/version.h"

#include <array>
#include <cstdint>

#include "base/strings.h"

namespace brindlow::update {

namespace {

// The numeric core: trimmed, one "v" off, "+..." then "-..." cut.
std::string_view Core(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  s = s.substr(0, s.find('+'));
  s = s.substr(0, s.find('-'));
  return s;
}

// The leading decimal number of a part, 0 when it starts otherwise. Saturates
// rather than wrapping, so an absurdly long number still compares as large.
std::uint64_t LeadingNumber(std::string_view part) {
  std::uint64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests n * 10 + digit for overflow without computing it.
    if (n > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

// Unlike Core, this keeps suffixes: " v1.2.0-beta " gives "1.2.0-beta".
std::string NormalizeVersion(std::string_view version) {
  std::string_view s = TrimSpace(version);
  if (s.starts_with('v')) s.remove_prefix(1);
  return std::string(s);
}

bool isVersion(std::string_view text) {
  std::string_view s = Core(text);
  int parts = 0;
  for (;;) {
    const std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // Catches empty text, "1..2" and a trailing dot.
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 3;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view v) {
    std::array<std::uint64_t, 3> out{};
    std::string_view s = Core(v);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::size_t dot = s.find('.');
      // Numbers, not text, are compared, so "1.10.0" is above "1.9.0"; "1.2" reads as 1, 2, 0 and
      // a fourth part is ignored.
      out[i] = LeadingNumber(s.substr(0, dot));
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
    return out;
  };
  const auto x = numbers(a);
  const auto y = numbers(b);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace brindlow::update
