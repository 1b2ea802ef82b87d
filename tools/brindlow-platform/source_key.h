// What counts as one source of requests: an IPv4 address, or an IPv6 /64 (what one
// household or one virtual machine is usually given, so a guesser cannot become a
// new source by taking the next address of its own block).
#pragma once

#include <string>

namespace brindlow::platform {

// "203.0.113.9" stays as it is, "::ffff:203.0.113.9" becomes "203.0.113.9",
// "2001:db8:1:2:a:b:c:d" becomes "2001:db8:1:2::/64"; text that is no address
// is returned unchanged.
std::string SourceKey(const std::string& address);

}  // namespace brindlow::platform
