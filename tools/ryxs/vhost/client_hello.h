// Reads the server name (SNI) of a TLS ClientHello from the first bytes a client sends,
// without taking part in TLS: the bytes are passed on unchanged afterwards. No I/O here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::ryxs::vhost {

// The ClientHello message (without its 4-byte handshake header) may not be longer.
// Real ones are a few hundred bytes to a few KiB (post-quantum key shares included).
inline constexpr std::size_t kMaxClientHelloBody = 60 * 1024;
// Most bytes a router reads before it must have the whole ClientHello: the message
// plus its handshake header and the record headers of its fragments.
inline constexpr std::size_t kMaxClientHelloBytes = 64 * 1024;

struct ClientHelloInfo {
  std::string server_name;  // lower case; empty when the client sent none
  std::size_t consumed = 0;  // bytes of `data` up to the record that ends the ClientHello
};

// Parses the TLS records at the start of `data` that carry the ClientHello, which may
// be split over several handshake records. Returns no value while more bytes are
// needed, and fails as soon as the bytes cannot be a ClientHello. Never reads past
// `data` and never asks for more than kMaxClientHelloBytes in total.
Result<std::optional<ClientHelloInfo>> ParseClientHello(std::string_view data);

}  // namespace brindlow::ryxs::vhost
