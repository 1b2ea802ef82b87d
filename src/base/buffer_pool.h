// Process-wide pools of byte buffers by size class (16 KiB+, 5 KiB+, 2 KiB+, 1 KiB+,
// smaller). Taking a buffer of size n reuses one from n's class when its capacity
// suffices; giving it back files it by its capacity. Copies between connections use
// 16 KiB buffers from here, so a tunnel does not allocate per chunk.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace brindlow::pool {

using Bytes = std::vector<unsigned char>;

// A buffer of exactly n bytes (contents unspecified).
Bytes GetBuf(std::size_t n);
// Files b for reuse by its capacity.
void PutBuf(Bytes b);

// Owns a pooled buffer and returns it when destroyed.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t n) : b_(GetBuf(n)) {}
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Release();
      b_ = std::move(o.b_);
    }
    return *this;
  }
  ~Buffer() { Release(); }

  unsigned char* data() { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  std::span<unsigned char> span() { return b_; }

 private:
  void Release() {
    if (b_.capacity() != 0) PutBuf(std::move(b_));
    b_ = Bytes();
  }
  Bytes b_;
};

// Counters for tests and benchmarks: buffers newly allocated and buffers reused.
struct Stats {
  std::size_t allocated;
  std::size_t reused;
};
Stats GetStats();

}  // namespace brindlow::pool
