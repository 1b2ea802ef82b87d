// The state of one yamux stream, shared by its session (which moves the bytes) and the
// Conn the application holds. Touched only on the session's executor.
#pragma once

#include <array>
#include <cstdint>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/asio.h"
#include "net/conn.h"
#include "net/yamux/byte_queue.h"
#include "net/yamux/frame.h"

namespace brindlow::net::yamux::detail {

using net::IoHandler;
inline constexpr std::size_t kMaxIoBuffers = 16;

class SessionCore;

struct StreamState {
  StreamState(SessionCore& s, std::uint32_t stream_id, const Executor& ex)
      : session(&s), id(stream_id), timer(ex) {}

  SessionCore* session;  // valid while the session lives; the Conn keeps it alive
  const std::uint32_t id;

  // What the writer still owes the peer.
  std::uint16_t flags_to_send = 0;  // SYN (we opened it) or ACK (we accepted it)
  bool fin_to_send = false;
  bool in_service = false;          // queued for the writer

  bool acked = false;          // the peer acknowledged the stream we opened
  bool fin_sent = false;       // our FIN is queued or out
  bool fin_received = false;   // the peer will send no more
  bool app_closed = false;     // the application closed its Conn
  bool ended = false;          // reset, timed out or the session ended: operations fail with end_code
  bool in_table = true;        // still known to the session by id
  std::uint64_t closing_seq = 0;  // closed here and waiting for the peer's FIN: its place in line
  ErrorCode end_code;

  // Receiving: the peer may send recv_window more bytes; recv holds what the
  // application has not read. recv.size() + recv_window never exceeds the maximum window.
  ByteQueue recv;
  std::uint32_t recv_window = kInitialStreamWindow;

  // Sending: bytes the peer lets us send.
  std::uint64_t send_window = kInitialStreamWindow;

  // A parked read.
  bool reading = false;
  std::array<asio::mutable_buffer, kMaxIoBuffers> read_bufs;
  std::size_t read_count = 0;
  IoHandler read_handler;
  // The session is reading a payload from the connection straight into read_bufs: the
  // read cannot complete before that connection read does (the kernel may still write
  // into the buffers), so an end meanwhile is kept in read_end_code until then.
  bool read_direct = false;
  bool read_end_pending = false;
  ErrorCode read_end_code;

  // Sending: the application's bytes wait in sendq (pooled chunks, bounded) until the
  // writer frames them, so a write completes once copied, as on a socket. The first
  // send_framed bytes of sendq are inside the writer's batch on the wire.
  ByteQueue sendq{64 * 1024};  // chunks as large as a data frame: few pieces per frame
  std::size_t send_framed = 0;

  // A parked write, waiting for room in sendq.
  bool writing = false;
  std::array<asio::const_buffer, kMaxIoBuffers> write_bufs;
  std::size_t write_count = 0;
  IoHandler write_handler;

  asio::steady_timer timer;  // first the open time-out, later the close time-out

  bool HasUnframedData() const { return sendq.size() > send_framed; }
};

}  // namespace brindlow::net::yamux::detail
