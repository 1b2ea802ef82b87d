// The device the virtual network exchanges whole IP packets with: a TUN device on
// Linux (tun_device.h), an in-memory one in tests.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/asio.h"
#include "base/error.h"

namespace brindlow::vnet {

// Packets of the device's MTU fit in buffers of this size.
inline constexpr std::size_t kDevicePacketSize = 1420;

class Device {
 public:
  virtual ~Device() = default;
  // Reads one whole packet into buf and returns its length.
  virtual Awaitable<Result<std::size_t>> ReadPacket(std::span<unsigned char> buf) = 0;
  // Writes one whole packet.
  virtual Error WritePacket(std::span<const unsigned char> packet) = 0;
  // Ends a pending read; later operations fail. Idempotent.
  virtual void Close() = 0;
};

// Opens the device for the configured "address/prefix" on ex.
using DeviceOpener = std::function<Result<std::unique_ptr<Device>>(const Executor& ex, const std::string& addr)>;

}  // namespace brindlow::vnet
