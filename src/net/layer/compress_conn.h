// The compression layer: the Snappy framing format over a stream. Every write call
// is encoded and sent at once (nothing is held back, so no flush exists): one call
// takes at most one 64 KiB piece, and a longer write goes on with the rest, which
// encodes to the same chunks. The reader accepts any valid framing stream and
// checks every checksum.
#pragma once

#include <functional>
#include <utility>

#include "net/conn.h"

namespace brindlow::net {

// Binds a pooled Snappy reader and writer to the stream. Call recycle once the
// stream is finished with (closed or not): it gives the codecs back to their pools;
// the stream fails every later operation.
std::pair<ConnPtr, std::function<void()>> CompressStream(ConnPtr stream);

// The same wire format with codecs of its own. Close closes the writer (later
// writes fail), then the stream.
ConnPtr CompressStreamUnpooled(ConnPtr stream);

}  // namespace brindlow::net
