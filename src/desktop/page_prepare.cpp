/*
 * Fills a page template in two passes, image then version label, encoding each value so that it
 * fits into the markup.
 */
#include "desktop/page_prepare.h"

#include <openssl/evp.h>

#include "base/strings.h"

namespace brindlow::desktop {

std::string Base64Encode(std::string_view bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock appends: 4 input bytes need 9, and resizing
  // to n leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string PreparePage(std::string_view html, std::string_view png, std::string_view versionLabel) {
  std::string page = ReplaceAll(html, "BRAND_DATA", "data:image/png;base64," + Base64Encode(png));
  // This pass also scans the inserted image, but Base64 has no underscore, so nothing there can
  // match.
  return ReplaceAll(page, "APP_VERSION", HTMLEscape(versionLabel));
}

}  // namespace brindlow::desktop
