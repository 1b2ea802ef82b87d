// Request headers of an HTTP health check, keyed by their canonical names.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/v1/proxy.h"

namespace brindlow::health {

using HeaderMap = std::map<std::string, std::string>;

// "content-type" -> "Content-Type": the first letter and every letter after a '-' in
// upper case, the rest in lower case. A name with a character that cannot appear in a
// header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The configured pairs under their canonical names; a later pair replaces an earlier one.
HeaderMap BuildHeader(const std::vector<config::v1::HTTPHeader>& headers);

}  // namespace brindlow::health
