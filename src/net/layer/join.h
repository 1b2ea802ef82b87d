// Joins two streams: copies both ways until either side ends, then closes both.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net {

struct JoinResult {
  std::uint64_t b_to_a = 0;   // bytes copied from b into a
  std::uint64_t a_to_b = 0;   // bytes copied from a into b
  std::vector<Error> errors;  // the copies' errors, b-to-a first; end of stream is no error
};

// Runs the two copies (pooled 16 KiB buffers) and waits for both. When a copy ends
// it closes its source, then its destination, so the other copy ends soon after.
// Both streams must outlive the call and share its executor.
Awaitable<JoinResult> JoinStreams(Conn& a, Conn& b);

}  // namespace brindlow::net
