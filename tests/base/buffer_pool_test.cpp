#include "base/buffer_pool.h"

#include <gtest/gtest.h>

namespace brindlow::pool {
namespace {

TEST(BufferPool, ReusesBuffersOfTheSameClass) {
  // Sizes inside one class share buffers; a 16 KiB buffer serves a later 20 KiB
  // request only after growing, so it is not reused for it.
  struct Case {
    std::size_t first, second;
    bool reused;
  } cases[] = {
      {16 * 1024, 16 * 1024, true},
      {16 * 1024, 17 * 1024, false},
      {6 * 1024, 5 * 1024, true},
      {3 * 1024, 2 * 1024 + 1, true},
      {1500, 1024, true},
      {100, 200, false},  // the smallest class keeps exact sizes
      {1024, 900, false},  // a different class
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

}  // namespace
}  // namespace brindlow::pool
