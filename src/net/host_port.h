// Joining host and port into one address text; SplitHostPort (net/tcp.h) undoes it.
#pragma once

#include <string>
#include <string_view>

#include "net/tcp.h"

namespace brindlow::net {

// "host:port", or "[host]:port" when host contains a colon (IPv6).
inline std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace brindlow::net
