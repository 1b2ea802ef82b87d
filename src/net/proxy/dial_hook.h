// The proxy step of the dial procedure (net/dial.h): the connection it receives
// goes to the proxy, and the handshake opens the tunnel to the dialled address.
#pragma once

#include <string>

#include "net/dial.h"

namespace brindlow::net::proxy {

// The "http", "socks5" or "ntlm" handshake towards the dialled address, with the
// credentials a before-hook stored in the dial metadata. Added at priority 0 so it
// runs before any layer meant for the server (marker byte, TLS, WebSocket).
AfterHookFn ProxyHandshakeHook(std::string proxy_type);

}  // namespace brindlow::net::proxy
