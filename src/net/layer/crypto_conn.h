// The encryption layer: AES-128-CFB under a key derived from a shared secret. Each
// direction starts with the writer's random 16-byte IV, sent with the first write
// (a direction never written carries no IV), then the continuous CFB key stream:
// no framing, so any split of the plaintext gives the same bytes on the wire.
// The first error of a direction is sticky: every later call fails with it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net {

// Encrypts and decrypts over a stream the caller keeps owning (the control
// connection). Close closes that stream; the caller may close it as well.
Result<ConnPtr> NewCryptoReadWriter(Conn& stream, std::string_view secret);

// The same layer owning the stream: its Close closes the stream once. Fails only
// when the IV cannot be drawn from the random source.
Result<ConnPtr> EncryptStream(ConnPtr stream, std::string_view secret);

}  // namespace brindlow::net
