// An in-memory device for the virtual network's tests: the test hands it the packets
// it "emits" and takes the packets written to it.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "base/channel.h"
#include "client/vnet/device.h"

namespace brindlow::vnet::test {

using Packet = std::vector<unsigned char>;

struct MemoryDeviceState {
  Channel<Packet> emitted{256};  // what ReadPacket returns, in order
  Channel<Packet> written{256};  // what WritePacket received
};

class MemoryDevice final : public Device {
 public:
  explicit MemoryDevice(std::shared_ptr<MemoryDeviceState> st) : st_(std::move(st)) {}
  Awaitable<Result<std::size_t>> ReadPacket(std::span<unsigned char> buf) override {
    auto p = co_await st_->emitted.Receive();
    if (!p) co_return p.error();
    const std::size_t n = std::min(buf.size(), p->size());
    std::copy_n(p->begin(), n, buf.begin());
    co_return n;
  }
  Error WritePacket(std::span<const unsigned char> packet) override {
    if (!st_->written.TrySend(Packet(packet.begin(), packet.end()))) return Error::New("device full or closed");
    return {};
  }
  void Close() override { st_->emitted.Close(); }

 private:
  std::shared_ptr<MemoryDeviceState> st_;
};

// An opener that hands out a memory device sharing `st`.
inline DeviceOpener MemoryOpener(std::shared_ptr<MemoryDeviceState> st) {
  return [st](const Executor&, const std::string&) -> Result<std::unique_ptr<Device>> {
    return std::unique_ptr<Device>(std::make_unique<MemoryDevice>(st));
  };
}

// A minimal IPv4 packet (20-byte header, `payload` bytes of zeros) from src to dst.
inline Packet IPv4Packet(const char* src_text, const char* dst_text, std::size_t payload = 8) {
  const auto src = asio::ip::make_address_v4(src_text).to_bytes();
  const auto dst = asio::ip::make_address_v4(dst_text).to_bytes();
  Packet p(20 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<unsigned char>(p.size() >> 8);
  p[3] = static_cast<unsigned char>(p.size());
  p[4] = 0x12;
  p[5] = 0x34;
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

}  // namespace brindlow::vnet::test
