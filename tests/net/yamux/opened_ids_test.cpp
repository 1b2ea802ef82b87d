/*
 * Feeds sequences of stream ids to OpenedIds and checks the verdict on each: new, already seen, or
 * too old to tell. The steps of a case share one object, so their order matters, while each case
 * starts with a fresh one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/yamux/opened_ids.h"

namespace brindlow::net::yamux {
namespace {

using V = OpenedIds::Verdict;
// The window counts ids of one parity, not raw numbers: Odd(W) is W ids above Odd(0), though 2 * W
// higher in value.
constexpr std::uint32_t W = OpenedIds::kWindow;

// The id of the n-th odd stream id (what a client opens).
constexpr std::uint32_t Odd(std::uint32_t n) { return 2 * n + 1; }

TEST(YamuxOpenedIds, TellsNewIdsFromUsedOnesWithinTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, V>> steps;
  };
  // Once Odd(W) is the highest, the window spans Odd(1) to Odd(W). Odd(0) is then too old, while
  // Odd(1) is still remembered.
  const Case cases[] = {
      {"in order", {{1, V::kNew}, {3, V::kNew}, {5, V::kNew}}},
      {"the same id twice", {{1, V::kNew}, {1, V::kSeen}}},
      {"out of order, then one again", {{5, V::kNew}, {1, V::kNew}, {3, V::kNew}, {1, V::kSeen}, {5, V::kSeen}}},
      {"even ids (a server's)", {{4, V::kNew}, {2, V::kNew}, {4, V::kSeen}, {2, V::kSeen}}},
      {"the first id may be far up", {{Odd(10 * W), V::kNew}, {Odd(10 * W - 1), V::kNew}, {Odd(9 * W), V::kTooOld}}},
      // Slots of ids that left the window serve the new ones: no stale mark survives.
      {"a jump of exactly the window",
       {{Odd(0), V::kNew}, {Odd(W), V::kNew}, {Odd(0), V::kTooOld}, {Odd(W - 1), V::kNew}, {Odd(W), V::kSeen}}},
      {"a jump of one less than the window",
       {{Odd(0), V::kNew}, {Odd(1), V::kNew}, {Odd(W), V::kNew}, {Odd(1), V::kSeen}, {Odd(2), V::kNew},
        {Odd(0), V::kTooOld}}},
      {"far jumps", {{Odd(5), V::kNew}, {Odd(5 + 3 * W), V::kNew}, {Odd(5 + 2 * W + 1), V::kNew}, {Odd(5), V::kTooOld}}},
      {"the largest ids", {{0xFFFFFFFFu, V::kNew}, {0xFFFFFFFDu, V::kNew}, {0xFFFFFFFFu, V::kSeen}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedIds ids;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(ids.Open(c.steps[i].first), c.steps[i].second) << "step " << i << ", id " << c.steps[i].first;
    }
  }
}

}  // namespace
}  // namespace brindlow::net::yamux
