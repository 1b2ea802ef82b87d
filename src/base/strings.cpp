/*
 * Compares, lowercases, trims and replaces text byte by byte, without locale or shared state. Case
 * changes touch only A to Z, so bytes of multi-byte characters pass through unchanged. Trimming
 * uses one white-space test for both ends and returns a view into the caller's text, which must
 * outlive it; lowercasing and replacing return new strings.
 */
#include "base/strings.h"

namespace brindlow {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

namespace {
// Width of a white-space sequence starting at s[i] (0 when none).
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // substr shortens at the end of s, so a sequence cut off there just compares unequal.
  auto is = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (is("\xc2\x85") || is("\xc2\xa0")) return 2;  // U+0085, U+00A0
  if (is("\xe1\x9a\x80") || is("\xe2\x80\xa8") || is("\xe2\x80\xa9") || is("\xe2\x80\xaf") ||
      is("\xe2\x81\x9f") || is("\xe3\x80\x80"))
    return 3;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto w = SpaceAt(s, start);
    if (w == 0) break;
    start += w;
  }
  s.remove_prefix(start);
  // Trailing: step back over ASCII spaces and known multi-byte spaces.
  for (;;) {
    if (s.empty()) break;
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      s.remove_suffix(1);
      continue;
    }
    bool trimmed = false;
    // A space's width is not known from its last byte, so both widths are tried. SpaceAt must
    // report exactly w, which means the space ends where s ends.
    for (std::size_t w : {2u, 3u}) {
      if (s.size() >= w && SpaceAt(s, s.size() - w) == w) {
        s.remove_suffix(w);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return s;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern matches everywhere without advancing start, so the loop below would never
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start));
    out.append(to);
    // Continues after the match, so matches never overlap: "aa" to "b" turns "aaa" into "ba".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace brindlow
