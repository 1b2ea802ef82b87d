// The stream ids a peer has opened in one session, so that none is opened twice.
//
// A peer takes ids in increasing order, but its SYNs may reach us out of order:
// hashicorp's yamux takes the id before it queues the frame, so concurrent opens race.
// The ids within kWindow of the highest seen are therefore remembered one by one;
// an id further back can no longer be told apart from one used before.
#pragma once

#include <bitset>
#include <cstdint>

namespace brindlow::net::yamux {

class OpenedIds {
 public:
  // Ids of one parity (a peer opens only odd or only even ones) remembered below the
  // highest: 512 bytes per session.
  static constexpr std::uint32_t kWindow = 4096;

  enum class Verdict { kNew, kSeen, kTooOld };

  // Records `id` as opened; kNew when it was not opened before.
  Verdict Open(std::uint32_t id) {
    const std::uint32_t n = id >> 1;  // consecutive ids of one parity are consecutive here
    if (!any_ || n > highest_) {
      if (!any_ || n - highest_ >= kWindow) {
        seen_.reset();
      } else {
        for (std::uint32_t k = highest_ + 1; k != n; ++k) seen_.reset(k % kWindow);
      }
      any_ = true;
      highest_ = n;
      seen_.set(n % kWindow);
      return Verdict::kNew;
    }
    if (highest_ - n >= kWindow) return Verdict::kTooOld;
    if (seen_.test(n % kWindow)) return Verdict::kSeen;
    seen_.set(n % kWindow);
    return Verdict::kNew;
  }

 private:
  bool any_ = false;
  std::uint32_t highest_ = 0;
  std::bitset<kWindow> seen_;
};

}  // namespace brindlow::net::yamux
