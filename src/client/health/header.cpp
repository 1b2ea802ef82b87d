/*
 * Turns configured header pairs into a map under canonical names. Because BuildHeader normalises
 * each name before using it as a key, spellings that differ only in case share one entry, and
 * HTTPCheck can look up "Host" directly.
 */
#include "client/health/header.h"

namespace brindlow::health {

namespace {

// The characters of an HTTP token (RFC 7230), which a header name consists of.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // One bad character leaves the whole name as it was; an empty name also comes back unchanged.
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Sets the case for the next character: "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

HeaderMap BuildHeader(const std::vector<config::v1::HTTPHeader>& headers) {
  HeaderMap out;
  for (const auto& h : headers) out[CanonicalHeaderKey(h.Name)] = h.Value;
  return out;
}

}  // namespace brindlow::health
