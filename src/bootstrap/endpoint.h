// Which configuration endpoints and redirect targets the client accepts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlow::bootstrap {

// Trims the text and checks it is an absolute https URL with a host, without
// fragment or user information; returns the trimmed text.
Result<std::string> validateEndpoint(std::string_view raw);

// Same scheme and host (ignoring case) and the same effective port (https
// implies 443). False when either URL does not parse.
bool sameOrigin(std::string_view a, std::string_view b);

// A hook that decides whether to follow a redirect to `next`; `via` lists the
// URLs already requested in the chain, the first one first.
using RedirectHook = std::function<Error(const std::string& next, const std::vector<std::string>& via)>;

// The policy every redirect passes: https only, never away from the first
// request's origin, at most ten requests per chain; then `previous` (if any).
Error CheckRedirect(const std::string& next, const std::vector<std::string>& via, const RedirectHook& previous);

}  // namespace brindlow::bootstrap
