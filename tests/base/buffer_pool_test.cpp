#include "base/buffer_pool.h"

#include <vector>

#include <gtest/gtest.h>

namespace brindlow::pool {
namespace {

TEST(BufferPool, ReusesBuffersOfTheSameClass) {
  // Classes are powers of two from 512 B to 64 KiB: sizes within one share buffers.
  struct Case {
    std::size_t first, second;
    bool reused;
  } cases[] = {
      {16 * 1024, 16 * 1024, true},
      {16 * 1024, 17 * 1024, false},  // the next class up
      {6 * 1024, 5 * 1024, true},
      {3 * 1024, 2 * 1024 + 1, true},
      {100, 200, true},               // the smallest class takes every small size
      {1024, 1025, false},
      {64 * 1024, 40 * 1024, true},
  };
  for (const auto& c : cases) {
    PutBuf(GetBuf(c.first));
    auto before = GetStats();
    auto b = GetBuf(c.second);
    auto after = GetStats();
    EXPECT_EQ(b.size(), c.second);
    EXPECT_EQ(after.reused - before.reused, c.reused ? 1u : 0u) << c.first << " then " << c.second;
    PutBuf(std::move(b));
    // Leave the pools as found for the next case.
    for (std::size_t n : {c.first, c.second}) (void)GetBuf(n);
  }
}

TEST(BufferPool, OwnedBufferReturnsOnDestruction) {
  const auto start = GetStats();
  { Buffer b(16 * 1024); }
  { Buffer b(16 * 1024); }
  const auto end = GetStats();
  EXPECT_GE(end.reused - start.reused, 1u);
}

TEST(BufferPool, KeepsOnlyBuffersOfItsOwnSizes) {
  // Above the largest class, and buffers whose capacity changed, are freed rather than
  // kept: one large burst must not stay in memory for the life of the process.
  struct Case {
    const char* what;
    Bytes buffer;
  };
  Bytes grown = GetBuf(1024);
  grown.resize(3000);  // reallocated: no longer a class's capacity
  std::vector<Case> cases;
  cases.push_back({"above the largest class", GetBuf(kLargestClass + 1)});
  cases.push_back({"grown after taking", std::move(grown)});
  cases.push_back({"foreign vector", Bytes(777)});
  for (auto& c : cases) {
    const auto before = GetStats();
    PutBuf(std::move(c.buffer));
    EXPECT_EQ(GetStats().idle_bytes, before.idle_bytes) << c.what;
  }
}

TEST(BufferPool, IdleBytesPerClassAreCapped) {
  std::vector<Bytes> many;
  for (int i = 0; i < 200; ++i) many.push_back(GetBuf(kLargestClass));
  for (auto& b : many) PutBuf(std::move(b));
  const auto s = GetStats();
  std::size_t largest_idle = 0;
  // Take the largest class's idle buffers back out to count them.
  std::vector<Bytes> drained;
  for (;;) {
    const auto before = GetStats().reused;
    drained.push_back(GetBuf(kLargestClass));
    if (GetStats().reused == before) break;
    ++largest_idle;
  }
  EXPECT_EQ(largest_idle * kLargestClass, kMaxIdleBytesPerClass);
  EXPECT_LE(s.idle_bytes, kMaxIdleBytesPerClass * 8);
}

}  // namespace
}  // namespace brindlow::pool
