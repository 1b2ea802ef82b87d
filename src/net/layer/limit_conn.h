// The bandwidth limit layer: reads and writes of a stream take tokens (bytes) from
// a bucket shared by every connection of one proxy and by both directions.
#pragma once

#include <memory>

#include "net/conn.h"
#include "net/layer/token_bucket.h"

namespace brindlow::limit {

// A read asks the next layer for at most the burst, then waits for as many tokens
// as bytes arrived before it completes. A write takes at most the burst per call,
// waits for its tokens, then writes once; tokens of bytes the next layer did not
// take go back to the bucket. Closing the layer closes the stream.
net::ConnPtr NewLimitConn(net::ConnPtr stream, std::shared_ptr<TokenBucket> bucket);

}  // namespace brindlow::limit
