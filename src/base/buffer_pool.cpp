/*
 * Recycles byte vectors through one mutex-guarded free list per power-of-two size class. GetBuf
 * rounds a request up to its class, pops an idle vector or reserves a new one at the class
 * capacity, and PutBuf finds the list again from that capacity alone. Buffers therefore carry no
 * tag, and threads wait for each other only over the same class.
 */
#include "base/buffer_pool.h"

#include <array>
#include <atomic>
#include <bit>
#include <mutex>

namespace brindlow::pool {

namespace {

constexpr std::size_t kClasses = std::countr_zero(kLargestClass) - std::countr_zero(kSmallestClass) + 1;

// The class whose capacity is the smallest power of two >= n (n <= kLargestClass).
std::size_t ClassOf(std::size_t n) {
  // For n = 1500 cap is 2048, so the class is 11 - 9 = 2; n = 0 lands in class 0.
  const std::size_t cap = std::bit_ceil(std::max(n, kSmallestClass));
  return static_cast<std::size_t>(std::countr_zero(cap) - std::countr_zero(kSmallestClass));
}

constexpr std::size_t CapacityOf(std::size_t c) { return kSmallestClass << c; }

struct Pools {
  std::array<std::mutex, kClasses> mu;
  std::array<std::vector<Bytes>, kClasses> idle;
  std::atomic<std::size_t> allocated{0};
  std::atomic<std::size_t> reused{0};
};

Pools& P() {
  static Pools* p = new Pools;  // process lifetime, usable during static teardown
  return *p;
}

}  // namespace

Bytes GetBuf(std::size_t n) {
  auto& p = P();
  // Counted as new up front; a reuse takes this back below.
  p.allocated.fetch_add(1, std::memory_order_relaxed);
  if (n > kLargestClass) return Bytes(n);
  const auto c = ClassOf(n);
  {
    std::lock_guard lock(p.mu[c]);
    auto& idle = p.idle[c];
    if (!idle.empty()) {
      Bytes b = std::move(idle.back());
      idle.pop_back();
      b.resize(n);
      p.allocated.fetch_sub(1, std::memory_order_relaxed);
      p.reused.fetch_add(1, std::memory_order_relaxed);
      return b;
    }
  }
  Bytes b;
  b.reserve(CapacityOf(c));
  b.resize(n);
  return b;
}

void PutBuf(Bytes b) {
  const std::size_t cap = b.capacity();
  if (cap < kSmallestClass || cap > kLargestClass || !std::has_single_bit(cap)) return;  // not one of ours
  auto& p = P();
  const auto c = ClassOf(cap);
  std::lock_guard lock(p.mu[c]);
  // The limit counts bytes, so the 64 KiB class holds at most 64 idle buffers.
  if ((p.idle[c].size() + 1) * cap <= kMaxIdleBytesPerClass) p.idle[c].push_back(std::move(b));
}

Stats GetStats() {
  auto& p = P();
  Stats s{p.allocated.load(), p.reused.load(), 0, 0};
  for (std::size_t c = 0; c < kClasses; ++c) {
    std::lock_guard lock(p.mu[c]);
    s.idle_buffers += p.idle[c].size();
    s.idle_bytes += p.idle[c].size() * CapacityOf(c);
  }
  return s;
}

}  // namespace brindlow::pool
