#pragma once

#include <string_view>

namespace brindlow {

// The version this build was made as (the BRINDLOW_VERSION build setting).
// It lives in a generated source file of its own, so that building another
// version recompiles that one file and relinks the programs, nothing more.
std::string_view ClientVersion();

}  // namespace brindlow
