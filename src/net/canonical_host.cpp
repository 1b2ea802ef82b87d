/*
 * Reduces a request's host text to one spelling for comparison. CanonicalHost lower-cases it, lets
 * HostOf strip a port if there seems to be one, and drops a final dot last, so "Example.COM.:80"
 * becomes "example.com". A split error is passed on unchanged.
 */
#include "net/canonical_host.h"

#include <algorithm>

#include "base/strings.h"

namespace brindlow::net {

namespace {

Error AddrError(std::string_view address, std::string_view why) {
  return Error::New("address " + std::string(address) + ": " + std::string(why));
}

// Splits "host:port" / "[host]:port" like Go's net.SplitHostPort: the port text is
// not checked (an empty or named port is fine), the brackets are.
Result<std::string> HostOf(std::string_view hostport) {
  const auto last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return AddrError(hostport, "missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  // front() is valid here: a colon was found, so the text is not empty.
  if (hostport.front() == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, "missing port in address");
    // For "[::1]:80:90" the bracket ends at 4 but the last colon is at 8, hence too many colons.
    if (end + 1 != last_colon) {
      return AddrError(hostport, hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, "too many colons in address");
  }
  // j and k skip the brackets already accepted, so only stray ones are found.
  if (hostport.find('[', j) != std::string_view::npos) return AddrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return AddrError(hostport, "unexpected ']' in address");
  return std::string(host);
}

}  // namespace

Result<std::string> CanonicalHost(std::string_view host) {
  std::string out = ToLower(host);
  const bool bracketed_with_port = out.starts_with("[") && out.find("]:") != std::string::npos;
  // A bare "::1" has two colons and stays whole, "[::1]:80" becomes "::1", and "[::1]" without a
  // port keeps its brackets.
  if (std::count(out.begin(), out.end(), ':') == 1 || bracketed_with_port) {
    auto split = HostOf(out);
    if (!split) return split.error();
    out = std::move(*split);
  }
  if (out.ends_with(".")) out.pop_back();
  return out;
}

}  // namespace brindlow::net
