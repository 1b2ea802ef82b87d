// Error codes of the WebSocket frame layer, so they travel through the Conn interface
// like any socket error (Error::FromCode keeps their text).
#pragma once

#include <boost/system/error_code.hpp>

namespace brindlow::net {

enum class WebSocketErrc {
  kReservedBits = 1,         // RSV1-3 set although no extension was agreed
  kBadOpcode,                // an opcode RFC 6455 reserves
  kFragmentedControl,        // a control frame without FIN
  kControlTooLarge,          // a control frame payload over 125 bytes
  kUnmaskedClientFrame,      // a client frame without a mask
  kMaskedServerFrame,        // a server frame with a mask
  kBadLength,                // a 64-bit length with the top bit set
  kFrameTooLarge,            // a data frame over the accepted size
  kBadContinuation,          // a continuation frame with no message open
  kUnfinishedMessage,        // a new data message while one is still open
  kBadCloseFrame,            // a close frame with a one-byte payload
  kTruncated,                // the connection ended inside a frame
};

const boost::system::error_category& WebSocketCategory();
inline boost::system::error_code make_error_code(WebSocketErrc e) { return {static_cast<int>(e), WebSocketCategory()}; }

}  // namespace brindlow::net

template <>
struct boost::system::is_error_code_enum<brindlow::net::WebSocketErrc> : std::true_type {};
