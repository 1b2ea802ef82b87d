// The host of an HTTP request in the form routes are matched by.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::net {

// Lower-cased, without a port (a text with exactly one colon, or "[v6]:port"), and
// without one trailing dot. A malformed host and port fails with the split error.
Result<std::string> CanonicalHost(std::string_view host);

}  // namespace brindlow::net
