// gzip compression of a whole response body.
#pragma once

#include <string>
#include <string_view>

namespace brindlow::admin {

// The gzip member of data at the default compression level.
std::string Gzip(std::string_view data);

}  // namespace brindlow::admin
