// Fuzz entry of the ClientHello reader, shared by the libFuzzer program and the
// corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brindlow::fuzz {

// Reads the input as the first bytes of a TLS connection. Whatever it holds, the reader
// gives a name, an error or a request for more; an accepted ClientHello gives the same
// name again when cut at its end, and every shorter prefix asks for more.
void FuzzClientHello(const std::uint8_t* data, std::size_t size);

}  // namespace brindlow::fuzz
