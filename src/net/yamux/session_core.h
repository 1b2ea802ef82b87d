// The engine of a yamux session: one reader coroutine that dispatches frames, one
// writer coroutine that batches frames into scatter/gather writes, and a keep-alive
// coroutine. All state lives on the connection's executor.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "base/event.h"
#include "net/conn.h"
#include "net/yamux/config.h"
#include "net/yamux/opened_ids.h"
#include "net/yamux/session_load.h"
#include "net/yamux/stream_state.h"

namespace brindlow::net::yamux::detail {

using StreamPtr = std::shared_ptr<StreamState>;

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(ConnPtr conn, Config cfg, bool client);
  ~SessionCore();
  void Start();

  Executor executor() const { return ex_; }
  const Config& config() const { return cfg_; }

  Awaitable<Result<StreamPtr>> Open();
  Awaitable<Result<StreamPtr>> Accept();
  Awaitable<Result<Duration>> Ping();
  void GoAway();
  // Ends the session: every stream fails, the connection is closed.
  void Shutdown(Error reason);
  bool closed() const { return closed_; }
  Error close_error() const { return close_error_; }
  Awaitable<void> WaitClosed();
  std::size_t NumStreams() const { return streams_.size(); }
  SessionLoad Load() const;
  // The connection's addresses, which every stream reports as its own.
  Addr LocalAddr() const { return local_addr_; }
  Addr RemoteAddr() const { return remote_addr_; }

  // Stream operations, called by the stream's Conn on the executor.
  void StreamRead(const StreamPtr& s, std::span<const asio::mutable_buffer> bufs, IoHandler h);
  void StreamWrite(const StreamPtr& s, std::span<const asio::const_buffer> bufs, IoHandler h);
  // The same without waiting: would_block when the read or write would have to park.
  std::pair<ErrorCode, std::size_t> StreamTryRead(const StreamPtr& s, std::span<const asio::mutable_buffer> bufs);
  std::pair<ErrorCode, std::size_t> StreamTryWrite(const StreamPtr& s, std::span<const asio::const_buffer> bufs);
  void StreamCloseWrite(const StreamPtr& s);
  void StreamClose(const StreamPtr& s, ErrorCode pending_code);
  // Ends a parked read or write of the stream with `code` (cancellation, deadline).
  void StreamCancelRead(const StreamPtr& s, ErrorCode code);
  void StreamCancelWrite(const StreamPtr& s, ErrorCode code);

 private:
  struct PingWait;

  Awaitable<void> ReadLoop();
  Awaitable<void> WriteLoop();
  Awaitable<void> KeepAliveLoop();

  // Reader helpers.
  Awaitable<bool> Fill(std::size_t need);
  // Resizes the empty read buffer as the reads since the last call asked for.
  void ResizeReadBuffer();
  // A read from the connection without waiting, or would_block: when nothing is there,
  // and after a run of reads that did not wait, so that the reader lets the thread's
  // other work run.
  std::pair<ErrorCode, std::size_t> TryReadConn(std::span<const asio::mutable_buffer> bufs);
  // Reads up to `left` payload bytes of a data frame for s, which has a read parked,
  // from the connection straight into the reader's buffers; completes that read.
  Awaitable<bool> ReadDirect(const StreamPtr& s, std::uint32_t& left);
  bool ConnectionReadFailed(ErrorCode ec);
  Error HandleStreamFrame(const Header& h, StreamPtr& s);
  // A SYN from the peer: s is the new stream, or stays null when it was refused.
  Error HandleOpen(const Header& h, StreamPtr& s);
  // Waits while the writer owes the peer too many frames: a peer that does not read
  // what it is owed gets none of our memory for it, only a connection we stop reading.
  Awaitable<void> WaitForWriter();
  std::size_t OwedFrames() const { return control_count_ + resets_.size(); }
  // What the writer holds for the peer's sake: the frames it owes, and streams that
  // ended while waiting for their turn (each keeps its state until the writer comes).
  std::size_t WriterBacklog() const { return OwedFrames() + ended_in_service_; }
  // Checks a data frame's length against the stream's window and takes it from it.
  Error AdmitPayload(const StreamPtr& s, std::uint32_t length);
  void HandlePing(const Header& h);
  void HandleGoAway(const Header& h);
  void ProtocolError(const Error& e);

  // Stream bookkeeping.
  StreamPtr NewStream(std::uint32_t id);
  void Deliver(const StreamPtr& s, std::span<const unsigned char> data);
  void EndStream(const StreamPtr& s, ErrorCode code);
  void ResetStream(const StreamPtr& s, ErrorCode code);
  void Forget(const StreamPtr& s);
  // Queues a reset for a stream id the session no longer tracks.
  void QueueReset(std::uint32_t id);
  // The application closed s, which now waits for the peer's FIN; past the bound the
  // stream that has waited longest is reset.
  void EnterClosing(const StreamPtr& s);
  void LeaveClosing(StreamState& s);
  void MaybeForget(const StreamPtr& s);
  void ServeAfterRead(const StreamPtr& s);
  std::uint32_t WindowDelta(const StreamState& s) const;
  void StartTimer(const StreamPtr& s, Duration d, bool open_timer);
  void FinishRead(StreamState& s, ErrorCode ec, std::size_t n);
  void FinishWrite(StreamState& s, ErrorCode ec, std::size_t n);
  std::size_t Buffer(StreamState& s, std::span<const asio::const_buffer> bufs);
  bool NeedsWriter(const StreamState& s) const;

  // Writer helpers.
  void Schedule(const StreamPtr& s);
  void QueueControl(const Header& h);
  void Wake();
  void WatchWrite();

  template <class... A>
  void Log(fmt::format_string<A...> f, A&&... args) const;

  Executor ex_;
  ConnPtr conn_;
  Addr local_addr_, remote_addr_;
  Config cfg_;
  const bool client_;
  std::uint32_t next_id_;
  bool closed_ = false;
  Error close_error_;
  Event closed_event_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;

  std::unordered_map<std::uint32_t, StreamPtr> streams_;
  OpenedIds peer_ids_;  // every id the peer opened, so that none is opened twice
  Channel<StreamPtr> accept_queue_;
  std::size_t refused_since_accept_ = 0;  // SYNs refused since the application last accepted
  std::map<std::uint64_t, StreamPtr> closing_;  // by closing_seq: the longest waiting first
  std::uint64_t next_closing_seq_ = 1;
  std::size_t unacked_opens_ = 0;
  asio::steady_timer open_room_;  // wakes openers waiting for the backlog to drain

  // Reader. The read buffer starts small and grows while reads fill it (a busy
  // connection gets many frames per system call), and goes back to its small size
  // after the connection has been quiet: a session that carries nothing, such as one
  // that never logs in, holds a few KiB, not the full size.
  pool::Buffer rbuf_;
  std::size_t rbegin_ = 0, rend_ = 0;
  bool rbuf_filled_ = false;  // the last read took all the room it was given
  bool rbuf_idle_ = false;    // the last read waited long for its data
  int inline_reads_ = 0;  // reads in a row that did not wait
  bool reader_waiting_ = false;  // for the writer to catch up
  asio::steady_timer reader_wake_;
  asio::cancellation_signal direct_read_cancel_;  // ends a direct read of a stream that went away

  // Writer.
  std::vector<StreamPtr> service_;  // ring of streams waiting for the writer
  std::size_t service_head_ = 0, service_count_ = 0;
  std::size_t ended_in_service_ = 0;  // streams in the ring that have ended since they joined it
  std::vector<HeaderBytes> control_;  // ring of session frames (pings, go-away)
  std::size_t control_head_ = 0, control_count_ = 0;
  std::deque<std::uint32_t> resets_;  // ids of streams to reset, in order
  bool writer_idle_ = false;
  bool writer_done_ = false;
  asio::steady_timer wake_;
  asio::steady_timer write_timer_;
  std::chrono::steady_clock::time_point write_started_;
  bool conn_writing_ = false;
  bool write_watch_armed_ = false;
  bool flush_then_close_ = false;  // a go-away must leave before the connection closes

  asio::steady_timer keepalive_timer_;
  std::uint32_t next_ping_ = 0;
  std::unordered_map<std::uint32_t, PingWait*> pings_;
};

}  // namespace brindlow::net::yamux::detail
