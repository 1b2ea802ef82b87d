// Error codes raised by the stream layers themselves, so they travel through the
// Conn interface like any socket error (Error::FromCode keeps their text).
#pragma once

#include <boost/system/error_code.hpp>

namespace brindlow::net {

enum class LayerErrc {
  kSnappyCorrupt = 1,     // "snappy: corrupt input"
  kSnappyUnsupported,     // "snappy: unsupported input"
  kRecycled,              // the compression codecs were given back; the stream is unusable
  kRateLimitExceedsBurst, // a rate limit wait asked for more than the burst
};

const boost::system::error_category& LayerCategory();
inline boost::system::error_code make_error_code(LayerErrc e) { return {static_cast<int>(e), LayerCategory()}; }

}  // namespace brindlow::net

template <>
struct boost::system::is_error_code_enum<brindlow::net::LayerErrc> : std::true_type {};
