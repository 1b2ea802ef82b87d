// What a yamux session holds on the peer's behalf; for tests and diagnostics.
#pragma once

#include <cstddef>

namespace brindlow::net::yamux {

struct SessionLoad {
  std::size_t streams = 0;          // tracked by id
  std::size_t closing_streams = 0;  // closed here, waiting for the peer's FIN
  std::size_t owed_frames = 0;      // session frames and resets the writer still owes
  std::size_t writer_queue = 0;     // streams waiting for their turn with the writer
  std::size_t read_buffer_bytes = 0;  // the connection's read buffer
};

}  // namespace brindlow::net::yamux
