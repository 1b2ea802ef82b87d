// A TCP relay placed between ryxc and ryxs that keeps what passed through it, so a
// test can see whether a payload crossed the wire readable, and how many bytes it took.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace brindlow::itest {

class WireTap {
 public:
  // Relays every connection accepted on its own port to 127.0.0.1:target.
  explicit WireTap(std::uint16_t target);
  ~WireTap();
  WireTap(const WireTap&) = delete;
  WireTap& operator=(const WireTap&) = delete;

  std::uint16_t port() const;
  // Bytes relayed in both directions so far.
  std::uint64_t Bytes() const;
  // Whether `text` appeared in either direction of any connection (kept per direction
  // in full, so a text split across reads is still found).
  bool Saw(const std::string& text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlow::itest
