// An in-memory connected pair of Conns (for tests and in-process links). Each
// direction buffers up to 64 KiB in a ring; a full ring makes the writer wait. The
// executor must be an io_context's.
#pragma once

#include <utility>

#include "net/conn.h"

namespace brindlow::net {

// Both ends run on ex. Closing one end gives the other end EOF after the data it
// has not read yet, and a broken pipe when it writes.
std::pair<ConnPtr, ConnPtr> Pipe(const Executor& ex, std::size_t capacity = 64 * 1024);

}  // namespace brindlow::net
