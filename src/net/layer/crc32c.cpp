#include "net/layer/crc32c.h"

#include <climits>

#include <isa-l/crc.h>

namespace brindlow::net {

std::uint32_t Crc32c(std::span<const unsigned char> data) {
  // ISA-L picks the hardware CRC32 instruction when the CPU has it. Its iSCSI CRC
  // is the CRC-32C register without the final inversion.
  std::uint32_t crc = 0xFFFFFFFFu;
  auto* p = const_cast<unsigned char*>(data.data());  // ISA-L does not write, but is not const-correct
  std::size_t left = data.size();
  while (left > 0) {
    const int step = left > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    crc = crc32_iscsi(p, step, crc);
    p += step;
    left -= static_cast<std::size_t>(step);
  }
  return ~crc;
}

std::uint32_t MaskedCrc32c(std::span<const unsigned char> data) {
  const std::uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

}  // namespace brindlow::net
