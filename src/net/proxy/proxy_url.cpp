/*
 * Splits a proxy URL into scheme, address and credentials; empty text gives an empty ProxyUrl, not
 * an error.
 */
#include "net/proxy/proxy_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/strings.h"

namespace brindlow::net::proxy {

Result<ProxyUrl> ParseProxyUrl(std::string_view text) {
  ProxyUrl out;
  if (text.empty()) return out;
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Error::New("parse proxy url: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  out.type = ToLower(u.scheme());
  if (u.has_authority()) {
    out.address = std::string(u.encoded_host_and_port());
    if (u.has_userinfo()) out.auth = ProxyAuth{u.user(), u.password()};
  }
  return out;
}

}  // namespace brindlow::net::proxy
