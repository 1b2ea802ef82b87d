/*
 * Gives the WebSocketErrc values a name and a text within Boost's error_code system.
 * make_error_code in the header pairs a value with the single category object kept here, and
 * error_code::message() later comes back to that object with the bare integer.
 */
#include "net/websocket_error.h"

#include <string>

namespace brindlow::net {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "brindlow.websocket"; }
  std::string message(int ev) const override {
    // There is no default label, so integers outside the enum, such as 0 or 13, leave the switch
    // for the text below it.
    switch (static_cast<WebSocketErrc>(ev)) {
      case WebSocketErrc::kReservedBits:
        return "websocket: reserved bits set";
      case WebSocketErrc::kBadOpcode:
        return "websocket: unknown opcode";
      case WebSocketErrc::kFragmentedControl:
        return "websocket: fragmented control frame";
      case WebSocketErrc::kControlTooLarge:
        return "websocket: control frame payload over 125 bytes";
      case WebSocketErrc::kUnmaskedClientFrame:
        return "websocket: client frame not masked";
      case WebSocketErrc::kMaskedServerFrame:
        return "websocket: server frame masked";
      case WebSocketErrc::kBadLength:
        return "websocket: invalid payload length";
      case WebSocketErrc::kFrameTooLarge:
        return "websocket: frame too large";
      case WebSocketErrc::kBadContinuation:
        return "websocket: continuation frame without a message";
      case WebSocketErrc::kUnfinishedMessage:
        return "websocket: new message before the last one finished";
      case WebSocketErrc::kBadCloseFrame:
        return "websocket: invalid close frame";
      case WebSocketErrc::kTruncated:
        return "websocket: connection ended inside a frame";
    }
    return "websocket: unknown error";
  }
};

}  // namespace

const boost::system::error_category& WebSocketCategory() {
  // Categories without an id compare by address, so equal codes need this one object, built on the
  // first call.
  static const Category c;
  return c;
}

}  // namespace brindlow::net
