// CRC-32C (Castagnoli), as the Snappy framing format checksums its chunks.
#pragma once

#include <cstdint>
#include <span>

namespace brindlow::net {

std::uint32_t Crc32c(std::span<const unsigned char> data);

// The checksum stored in a Snappy chunk: the CRC rotated and offset, so that a CRC
// computed over data that itself holds CRCs does not degenerate.
std::uint32_t MaskedCrc32c(std::span<const unsigned char> data);

}  // namespace brindlow::net
