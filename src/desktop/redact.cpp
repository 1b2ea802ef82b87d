/*
 * Copies a text, putting a fixed marker in place of each match of a secret that is long enough.
 */
#include "desktop/redact.h"

namespace brindlow::desktop {

namespace {

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // every byte that does not continue a sequence starts one
  }
  return n;
}

}  // namespace

std::string redactSecrets(std::string_view text, std::string_view secret) {
  // This also stops an empty secret, which find would match forever without moving pos.
  if (CodePoints(secret) < 3) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append("[已隐藏]");
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace brindlow::desktop
