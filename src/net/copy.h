// Copies one connection into another with a pooled 16 KiB buffer.
#pragma once

#include "base/error.h"
#include "net/conn.h"

namespace brindlow::net {

inline constexpr std::size_t kCopyBufferSize = 16 * 1024;

// Copies src into dst until src ends (EOF gives success) or either side fails.
// Returns the number of bytes copied; allocates nothing per chunk.
Awaitable<Result<std::uint64_t>> Copy(Conn& dst, Conn& src);

// The same, keeping the count of bytes copied when the copy fails.
struct CopyResult {
  std::uint64_t bytes = 0;
  Error error;  // none when src ended with EOF
};
Awaitable<CopyResult> CopyCounted(Conn& dst, Conn& src);

}  // namespace brindlow::net
