/*
 * Decides which endpoint URLs and redirect targets are acceptable. An endpoint is trimmed,
 * screened as raw text and only then parsed, while a redirect target is judged against the first
 * URL of its chain through the same origin comparison that is offered on its own. No state is kept
 * between calls.
 */
#include "bootstrap/endpoint.h"

#include <boost/url/parse.hpp>

#include "base/strings.h"
#include "bootstrap/errors.h"

namespace brindlow::bootstrap {

namespace {

// Longer endpoints are not ones a service would announce; refusing them keeps
// every stored endpoint small.
constexpr std::size_t kMaxEndpointLength = 512;

bool HasControlCharacter(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x1f || c == 0x7f) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < s.size()) {
      // The byte after C2 decides: C2 85 is a control character and is refused, while C2 A9 is
      // printable and passes.
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

std::string EffectivePort(const boost::urls::url_view& u) {
  if (u.has_port()) return std::string(u.port());
  if (EqualFold(u.scheme(), "https")) return "443";
  return "";
}

}  // namespace

Result<std::string> validateEndpoint(std::string_view raw) {
  const std::string text(TrimSpace(raw));
  const Error not_https = Error::New("bootstrap endpoint must use https");
  if (text.size() > kMaxEndpointLength || HasControlCharacter(text) || text.find('#') != std::string::npos) {
    return not_https;
  }
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return not_https;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_scheme() || !EqualFold(u.scheme(), "https") || !u.has_authority() || u.host().empty() ||
      u.has_fragment()) {
    return not_https;
  }
  if (u.has_userinfo()) return Error::New("bootstrap endpoint must not contain embedded credentials");
  return text;
}

bool sameOrigin(std::string_view a, std::string_view b) {
  auto pa = boost::urls::parse_uri_reference(a);
  auto pb = boost::urls::parse_uri_reference(b);
  if (!pa || !pb) return false;
  return EqualFold(pa->scheme(), pb->scheme()) && EqualFold(pa->host(), pb->host()) &&
         EffectivePort(*pa) == EffectivePort(*pb);
}

Error CheckRedirect(const std::string& next, const std::vector<std::string>& via, const RedirectHook& previous) {
  auto parsed = boost::urls::parse_uri_reference(next);
  if (!parsed || !EqualFold(parsed->scheme(), "https")) return errRedirectNotHTTPS();
  // The comparison is with the first URL, not the previous hop, so a chain cannot drift away step
  // by step.
  if (!via.empty() && !sameOrigin(via.front(), next)) return errRedirectCrossOrigin();
  // With nine URLs in `via` the next request is the tenth and is allowed; with ten it is refused.
  if (via.size() > 9) return errRedirectLimit();
  if (previous) return previous(next, via);
  return {};
}

}  // namespace brindlow::bootstrap
