// Process-wide pools of byte buffers in fixed size classes (512 B to 64 KiB, powers of
// two). Taking a buffer of size n hands out one of the smallest class that holds n;
// giving it back files it again if its capacity is still exactly its class's. Requests
// above the largest class are allocated and freed plainly, and each class keeps at most
// kMaxIdleBytesPerClass idle, so the pools stay bounded whatever passes through them.
// Copies between connections use 16 KiB buffers from here, so a tunnel does not allocate
// per chunk.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace brindlow::pool {

using Bytes = std::vector<unsigned char>;

inline constexpr std::size_t kSmallestClass = 512;
inline constexpr std::size_t kLargestClass = 64 * 1024;
inline constexpr std::size_t kMaxIdleBytesPerClass = 4 << 20;

// A buffer of exactly n bytes (contents unspecified).
Bytes GetBuf(std::size_t n);
// Files b for reuse when its capacity is a class's; frees it otherwise or when the class
// is full.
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

// Counters for tests and benchmarks: buffers newly allocated, buffers reused, and what
// the pools hold idle now.
struct Stats {
  std::size_t allocated;
  std::size_t reused;
  std::size_t idle_buffers;
  std::size_t idle_bytes;
};
Stats GetStats();

}  // namespace brindlow::pool
