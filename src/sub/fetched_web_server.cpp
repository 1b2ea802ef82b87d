/*
 * Limits where a fetched configuration's admin server may listen, with an environment variable as
 * the local user's way to lift the limit.
 */
#include "sub/fetched_web_server.h"

#include <cstdlib>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/log.h"

namespace brindlow::sub {

namespace {

bool IsLoopback(const std::string& host) {
  // No name is looked up: apart from "localhost", a host name fails to parse as an address and
  // counts as non-loopback, so it is replaced as well.
  if (host.empty() || host == "localhost") return true;  // empty: the default, 127.0.0.1
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

}  // namespace

void RestrictFetchedWebServer(config::v1::WebServerConfig& web, bool allow_any) {
  if (web.Port <= 0 || allow_any || IsLoopback(web.Addr)) return;
  log::Warnf("webServer.addr %q of the fetched configuration is not used: the admin server listens on 127.0.0.1 "
             "(set %s=1 to allow any address)",
             web.Addr, std::string(kAdminAnyAddressEnv));
  web.Addr = "127.0.0.1";
}

bool FetchedAdminAnyAddressAllowed() {
  const char* v = std::getenv(kAdminAnyAddressEnv);
  // Just the exact text "1" counts; "true" or "1 " leaves the limit in place.
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace brindlow::sub
