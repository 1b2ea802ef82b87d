#include "base/buffer_pool.h"

#include <array>
#include <atomic>
#include <mutex>

namespace brindlow::pool {

namespace {

constexpr std::array<std::size_t, 4> kClassMin = {16 * 1024, 5 * 1024, 2 * 1024, 1024};
// Each class keeps at most this many idle buffers; extras are freed.
constexpr std::size_t kMaxIdle = 256;

std::size_t ClassOf(std::size_t n) {
  for (std::size_t i = 0; i < kClassMin.size(); ++i) {
    if (n >= kClassMin[i]) return i;
  }
  return kClassMin.size();
}

struct Pools {
  std::array<std::mutex, kClassMin.size() + 1> mu;
  std::array<std::vector<Bytes>, kClassMin.size() + 1> idle;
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
  const auto c = ClassOf(n);
  {
    std::lock_guard lock(p.mu[c]);
    auto& idle = p.idle[c];
    if (!idle.empty() && idle.back().capacity() >= n) {
      Bytes b = std::move(idle.back());
      idle.pop_back();
      b.resize(n);
      p.reused.fetch_add(1, std::memory_order_relaxed);
      return b;
    }
  }
  p.allocated.fetch_add(1, std::memory_order_relaxed);
  // Allocate the class's minimum size at least so a later, larger request of the
  // same class can reuse it too.
  Bytes b;
  b.reserve(c < kClassMin.size() ? std::max(n, kClassMin[c]) : n);
  b.resize(n);
  return b;
}

void PutBuf(Bytes b) {
  if (b.capacity() == 0) return;
  auto& p = P();
  const auto c = ClassOf(b.capacity());
  std::lock_guard lock(p.mu[c]);
  if (p.idle[c].size() < kMaxIdle) p.idle[c].push_back(std::move(b));
}

Stats GetStats() {
  auto& p = P();
  return {p.allocated.load(), p.reused.load()};
}

}  // namespace brindlow::pool
