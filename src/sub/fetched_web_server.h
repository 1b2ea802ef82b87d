// The admin server that a fetched configuration asks for. The configuration comes
// from a remote service, so it may not open this machine to the network: its listen
// address is kept to loopback unless the local user allows any address.
#pragma once

#include "config/v1/common.h"

namespace brindlow::sub {

// Set to "1" by the user of this machine to let a fetched configuration's webServer
// listen on a non-loopback address.
inline constexpr const char* kAdminAnyAddressEnv = "BRINDLOW_DESKTOP_ADMIN_ANY_ADDRESS";

// Moves a non-loopback webServer.addr to 127.0.0.1 (with a warning) unless allow_any.
// "localhost" and every address of 127.0.0.0/8 and ::1 count as loopback.
void RestrictFetchedWebServer(config::v1::WebServerConfig& web, bool allow_any);

// allow_any as the user set it in the environment.
bool FetchedAdminAnyAddressAllowed();

}  // namespace brindlow::sub
