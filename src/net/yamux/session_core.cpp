#include "net/yamux/session_core.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "net/yamux/errors.h"

namespace brindlow::net::yamux::detail {

namespace {

// The read buffer: its first size, its largest, the factor it grows by and the wait
// after which a read counts as coming from a quiet connection.
constexpr std::size_t kReadBufferInitial = 4 * 1024;
constexpr std::size_t kReadBufferSize = 256 * 1024;
constexpr std::size_t kReadBufferGrowth = 4;
constexpr auto kReadBufferIdleAfter = std::chrono::seconds(1);
// Data frames are cut at this size so that streams take turns on the connection.
constexpr std::uint32_t kMaxDataFrame = 64 * 1024;
// Frames gathered into one write, and the buffer descriptors they may use.
constexpr std::size_t kBatchFrames = 16;
// Payload bytes gathered into one write: as much as one stream's send buffer, so that
// what a copy put there while the writer waited for its turn leaves in one call and
// wakes the peer once. (Measured on loopback against 128 KiB: 8.8 against 8.2 Gbit/s.)
constexpr std::size_t kBatchBytes = 256 * 1024;
// One call of the connection's scatter/gather core.
constexpr std::size_t kBatchBuffers = kMaxBuffers;
// Session frames waiting to go out; ping answers beyond kControlDroppable are dropped
// (a peer that floods pings gets no answer rather than our memory).
constexpr std::size_t kControlCapacity = 64;
constexpr std::size_t kControlDroppable = 48;
// Bytes a stream buffers from the application before its writes wait; like a socket's
// send buffer, it lets small writes complete at once and leave in large frames.
constexpr std::size_t kSendBuffer = 256 * 1024;
// Payload at least this large, with a read parked for it, is read from the connection
// straight into the reader's buffers; smaller pieces come through the read buffer, so
// streams of small frames still cost one system call per many frames.
constexpr std::size_t kDirectReadMin = 8 * 1024;
// Connection reads in a row that find their data there before the reader lets the
// thread's other work run.
constexpr int kInlineReads = 16;

template <class H>
void PostCompletion(const Executor& ex, H h, ErrorCode ec, std::size_t n) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.clear();
  // Posting through the type-erased executor costs heap allocations per completion
  // (Boost 1.81 wraps the preferred executor); the io_context's own executor does not.
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    asio::post(*io, asio::append(std::move(h), ec, n));
  } else {
    asio::post(ex, asio::append(std::move(h), ec, n));
  }
}

// Boost 1.81's move assignment of any_completion_handler wraps the source instead of
// taking it over (and recurses); move construction is sound, so swap in a new one.
void Park(IoHandler& slot, IoHandler h) {
  IoHandler taken(std::move(h));
  slot.swap(taken);
}

std::size_t CopyInto(std::span<const asio::mutable_buffer> bufs, std::span<const unsigned char> data) {
  std::size_t done = 0;
  for (const auto& b : bufs) {
    if (done == data.size()) break;
    const std::size_t n = std::min(b.size(), data.size() - done);
    std::memcpy(b.data(), data.data() + done, n);
    done += n;
  }
  return done;
}

}  // namespace

struct SessionCore::PingWait {
  explicit PingWait(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool answered = false;
};

template <class... A>
void SessionCore::Log(fmt::format_string<A...> f, A&&... args) const {
  if (!cfg_.logger || !log::Enabled(log::Level::Trace)) return;
  cfg_.logger->Tracef("%s", fmt::format(f, std::forward<A>(args)...));
}

SessionCore::SessionCore(ConnPtr conn, Config cfg, bool client)
    : ex_(conn->get_executor()),
      conn_(std::move(conn)),
      local_addr_(conn_->LocalAddr()),
      remote_addr_(conn_->RemoteAddr()),
      cfg_(std::move(cfg)),
      client_(client),
      next_id_(client ? 1 : 2),
      accept_queue_(std::max<std::size_t>(cfg_.accept_backlog, 1)),
      open_room_(ex_, asio::steady_timer::time_point::max()),
      rbuf_(kReadBufferInitial),
      reader_wake_(ex_, asio::steady_timer::time_point::max()),
      service_(16),
      control_(kControlCapacity),
      wake_(ex_, asio::steady_timer::time_point::max()),
      write_timer_(ex_),
      keepalive_timer_(ex_) {
  cfg_.max_stream_window = std::max(cfg_.max_stream_window, kInitialStreamWindow);
  if (cfg_.accept_backlog == 0) cfg_.accept_backlog = 1;
  if (cfg_.max_owed_frames == 0) cfg_.max_owed_frames = 1;  // zero would never let the reader go on
}

SessionCore::~SessionCore() = default;

void SessionCore::Start() {
  auto self = shared_from_this();
  auto report = [self](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      self->Log("session task failed: {}", ex.what());
      self->Shutdown(Error::New(ex.what()));
    }
  };
  asio::co_spawn(ex_, [self]() { return self->ReadLoop(); }, report);
  asio::co_spawn(ex_, [self]() { return self->WriteLoop(); }, report);
  if (cfg_.enable_keepalive && cfg_.keepalive_interval > Duration::zero())
    asio::co_spawn(ex_, [self]() { return self->KeepAliveLoop(); }, report);
}

// ------------------------------------------------------------------ session operations

Awaitable<Result<StreamPtr>> SessionCore::Open() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return SessionShutdownError();
    if (remote_goaway_) co_return RemoteGoAwayError();
    if (unacked_opens_ < cfg_.accept_backlog) break;
    // The peer has not acknowledged a backlog's worth of our streams: wait for room.
    auto [ec] = co_await open_room_.async_wait(kUseTuple);
    if (ec && ec != asio::error::operation_aborted) co_return Error::FromCode(ec);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return Error::FromCode(asio::error::operation_aborted);
  }
  if (next_id_ > std::numeric_limits<std::uint32_t>::max() - 2) co_return StreamsExhaustedError();
  auto s = NewStream(next_id_);
  next_id_ += 2;
  s->flags_to_send = kFlagSYN;
  ++unacked_opens_;
  StartTimer(s, cfg_.stream_open_timeout, true);
  Schedule(s);
  co_return s;
}

Awaitable<Result<StreamPtr>> SessionCore::Accept() {
  auto self = shared_from_this();
  if (closed_) co_return SessionShutdownError();
  auto r = co_await accept_queue_.Receive();
  if (closed_) co_return SessionShutdownError();
  if (!r) co_return r.error();
  StreamPtr s = std::move(*r);
  refused_since_accept_ = 0;
  if (!s->ended) {
    s->flags_to_send |= kFlagACK;
    Schedule(s);
  }
  co_return s;
}

Awaitable<Result<Duration>> SessionCore::Ping() {
  auto self = shared_from_this();
  if (closed_) co_return SessionShutdownError();
  const std::uint32_t id = next_ping_++;
  PingWait wait(ex_);
  wait.timer.expires_after(cfg_.connection_write_timeout);
  pings_[id] = &wait;
  const auto start = std::chrono::steady_clock::now();
  QueueControl(Header{FrameType::kPing, kFlagSYN, 0, id});
  auto [ec] = co_await wait.timer.async_wait(kUseTuple);
  pings_.erase(id);
  if (wait.answered) co_return std::chrono::steady_clock::now() - start;
  if (closed_) co_return SessionShutdownError();
  if (!ec) co_return PingTimeoutError();
  co_return Error::FromCode(ec);
}

SessionLoad SessionCore::Load() const {
  SessionLoad l;
  l.streams = streams_.size();
  l.closing_streams = closing_.size();
  l.owed_frames = OwedFrames();
  l.writer_queue = service_count_;
  l.read_buffer_bytes = rbuf_.size();
  return l;
}

void SessionCore::GoAway() {
  if (closed_ || local_goaway_) return;
  local_goaway_ = true;
  Log("sending go-away");
  QueueControl(Header{FrameType::kGoAway, 0, 0, kGoAwayNormal});
}

Awaitable<void> SessionCore::WaitClosed() {
  auto self = shared_from_this();
  co_await closed_event_.Wait();
}

void SessionCore::Shutdown(Error reason) {
  if (closed_) {
    // A second failure while a go-away is still being flushed: stop waiting for it.
    if (flush_then_close_ && !writer_done_) conn_->Close();
    return;
  }
  closed_ = true;
  close_error_ = reason ? reason : SessionShutdownError();
  Log("session closed: {}", close_error_.text());
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->in_table = false;
    EndStream(s, asio::error::connection_aborted);
  }
  accept_queue_.Close();
  while (auto s = accept_queue_.TryReceive()) EndStream(*s, asio::error::connection_aborted);
  for (auto& [seq, s] : closing_) s->closing_seq = 0;
  closing_.clear();
  resets_.clear();
  reader_wake_.cancel();
  open_room_.cancel();
  keepalive_timer_.cancel();
  if (!flush_then_close_) write_timer_.cancel();
  for (auto& [id, p] : pings_) p->timer.cancel();
  Wake();
  if (!flush_then_close_) conn_->Close();
  closed_event_.Set();
}

void SessionCore::ProtocolError(const Error& e) {
  Log("protocol error from the peer: {}", e.text());
  if (closed_) return;
  // Tell the peer why before the connection goes.
  control_head_ = control_count_ = 0;
  QueueControl(Header{FrameType::kGoAway, 0, 0, kGoAwayProtocolError});
  flush_then_close_ = true;
  Shutdown(e);
}

// ------------------------------------------------------------------ reader

void SessionCore::ResizeReadBuffer() {
  if (rbuf_filled_ && rbuf_.size() < kReadBufferSize) {
    rbuf_ = pool::Buffer(std::min(rbuf_.size() * kReadBufferGrowth, kReadBufferSize));
  } else if (rbuf_idle_ && rbuf_.size() > kReadBufferInitial) {
    rbuf_ = pool::Buffer(kReadBufferInitial);
  }
  rbuf_filled_ = rbuf_idle_ = false;
}

Awaitable<bool> SessionCore::Fill(std::size_t need) {
  if (rend_ - rbegin_ >= need) co_return true;
  if (rbegin_ == rend_) {
    rbegin_ = rend_ = 0;
    // Only an empty buffer changes size: nothing to copy.
    if (rbuf_filled_ || rbuf_idle_) ResizeReadBuffer();
  } else if (rbuf_.size() - rbegin_ < need) {
    std::memmove(rbuf_.data(), rbuf_.data() + rbegin_, rend_ - rbegin_);
    rend_ -= rbegin_;
    rbegin_ = 0;
  }
  while (rend_ - rbegin_ < need) {
    const asio::mutable_buffer space(rbuf_.data() + rend_, rbuf_.size() - rend_);
    auto [ec, n] = TryReadConn(std::span(&space, 1));
    if (ec == asio::error::would_block) {
      const auto waited_from = std::chrono::steady_clock::now();
      auto [aec, an] = co_await conn_->async_read_some(space, kUseTuple);
      ec = aec;
      n = an;
      if (std::chrono::steady_clock::now() - waited_from >= kReadBufferIdleAfter) rbuf_idle_ = true;
    }
    if (n == space.size()) rbuf_filled_ = true;
    rend_ += n;
    if (ec) co_return ConnectionReadFailed(ec);
  }
  co_return true;
}

std::pair<ErrorCode, std::size_t> SessionCore::TryReadConn(std::span<const asio::mutable_buffer> bufs) {
  if (inline_reads_ >= kInlineReads) {
    inline_reads_ = 0;
    return {asio::error::would_block, 0};
  }
  auto r = conn_->TryReadSome(bufs);
  inline_reads_ = r.first == asio::error::would_block ? 0 : inline_reads_ + 1;
  return r;
}

bool SessionCore::ConnectionReadFailed(ErrorCode ec) {
  if (!closed_) {
    if (ec == asio::error::eof) {
      Log("connection closed by the peer");
      Shutdown(SessionShutdownError());
    } else {
      Shutdown(Error::Wrap("read from the connection", Error::FromCode(ec)));
    }
  }
  return false;
}

Awaitable<bool> SessionCore::ReadDirect(const StreamPtr& s, std::uint32_t& left) {
  std::array<asio::mutable_buffer, kMaxBuffers> bufs;
  std::size_t count = 0, wanted = 0;
  for (std::size_t i = 0; i < s->read_count && count + 1 < bufs.size() && wanted < left; ++i) {
    const std::size_t n = std::min<std::size_t>(s->read_bufs[i].size(), left - wanted);
    bufs[count++] = asio::mutable_buffer(s->read_bufs[i].data(), n);
    wanted += n;
  }
  // When the rest of the payload fits, the next frame's header comes in the same call
  // (and no more, so that its payload can come straight in as well).
  rbegin_ = rend_ = 0;
  if (wanted == left) bufs[count++] = asio::buffer(rbuf_.data(), kHeaderSize);
  const std::span<const asio::mutable_buffer> into(bufs.data(), count);
  auto [ec, n] = TryReadConn(into);
  if (ec == asio::error::would_block) {
    s->read_direct = true;
    auto [aec, an] =
        co_await conn_->async_read_some(into, asio::bind_cancellation_slot(direct_read_cancel_.slot(), kUseTuple));
    s->read_direct = false;
    ec = aec;
    n = an;
  }
  const std::size_t delivered = std::min(n, wanted);
  rend_ = n - delivered;
  left -= static_cast<std::uint32_t>(delivered);

  if (delivered > 0 && !s->ended && !s->app_closed) {
    // Completed here, not posted, as in Deliver.
    s->read_end_pending = false;
    s->reading = false;
    IoHandler h(std::move(s->read_handler));
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ErrorCode{}, delivered);
    ServeAfterRead(s);
  } else if (s->read_end_pending) {
    // Ended while the connection read was in flight; what it brought is dropped with
    // the stream (or was nothing).
    s->read_end_pending = false;
    FinishRead(*s, s->read_end_code, 0);
  }
  // Our own cancellation (the stream's read ended) is no failure of the connection.
  if (ec && !(ec == asio::error::operation_aborted && !closed_)) co_return ConnectionReadFailed(ec);
  co_return true;
}

Awaitable<void> SessionCore::WaitForWriter() {
  // Until the writer is down to half the bound, so that the two do not take turns
  // frame by frame.
  while (!closed_ && WriterBacklog() > cfg_.max_owed_frames / 2) {
    reader_waiting_ = true;
    reader_wake_.expires_at(asio::steady_timer::time_point::max());
    co_await reader_wake_.async_wait(kUseTuple);
    reader_waiting_ = false;
  }
}

Awaitable<void> SessionCore::ReadLoop() {
  while (!closed_) {
    if (WriterBacklog() >= cfg_.max_owed_frames) {
      co_await WaitForWriter();
      if (closed_) break;
    }
    if (rend_ - rbegin_ < kHeaderSize) {
      // Named, not `&& !co_await`: GCC 12 miscompiles an await inside a condition.
      const bool filled = co_await Fill(kHeaderSize);
      if (!filled) break;
    }
    auto h = DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(rbuf_.data() + rbegin_, kHeaderSize));
    if (!h) {
      ProtocolError(h.error());
      break;
    }
    rbegin_ += kHeaderSize;
    switch (h->type) {
      case FrameType::kData:
      case FrameType::kWindowUpdate: {
        StreamPtr s;
        if (auto err = HandleStreamFrame(*h, s)) {
          ProtocolError(err);
          co_return;
        }
        if (h->type == FrameType::kData) {
          if (auto err = AdmitPayload(s, h->length)) {
            ProtocolError(err);
            co_return;
          }
          // The payload, as it arrives; a stream nobody reads any more drops it.
          std::uint32_t left = h->length;
          while (left > 0) {
            if (rbegin_ == rend_) {
              if (s && s->reading && !s->ended && !s->app_closed && left >= kDirectReadMin &&
                  s->read_bufs[0].size() >= kDirectReadMin) {
                const bool read = co_await ReadDirect(s, left);
                if (!read) co_return;
                continue;
              }
              const bool filled = co_await Fill(1);
              if (!filled) co_return;
            }
            const std::size_t n = std::min<std::size_t>(left, rend_ - rbegin_);
            if (s && !s->ended && !s->app_closed) Deliver(s, std::span<const unsigned char>(rbuf_.data() + rbegin_, n));
            rbegin_ += n;
            left -= static_cast<std::uint32_t>(n);
          }
        }
        if (!s || closed_) break;
        if (h->Has(kFlagRST)) {
          if (!s->ended) Log("stream {} reset by the peer", s->id);
          s->recv.Clear();
          EndStream(s, asio::error::connection_reset);
          Forget(s);
        } else if (h->Has(kFlagFIN) && !s->fin_received) {
          s->fin_received = true;
          LeaveClosing(*s);
          if (s->reading && s->recv.empty()) FinishRead(*s, asio::error::eof, 0);
          if (s->app_closed) s->timer.cancel();
          MaybeForget(s);
        }
        break;
      }
      case FrameType::kPing:
        HandlePing(*h);
        break;
      case FrameType::kGoAway:
        HandleGoAway(*h);
        break;
    }
  }
}

Error SessionCore::HandleStreamFrame(const Header& h, StreamPtr& s) {
  if (h.stream_id == 0) return Error::New("stream frame for stream 0", &kProtocol);
  if (h.Has(kFlagSYN)) {
    if (auto err = HandleOpen(h, s)) return err;
    if (!s) return {};  // refused, or the session is closed: the frame's payload is dropped
  } else {
    auto it = streams_.find(h.stream_id);
    if (it == streams_.end()) return {};  // a stream we already forgot: its frames are dropped
    s = it->second;
  }
  if (h.Has(kFlagACK) && !s->acked) {
    s->acked = true;
    --unacked_opens_;
    if (!s->app_closed) s->timer.cancel();  // once closed, the timer guards the close instead
    open_room_.cancel();
  }
  if (h.type == FrameType::kWindowUpdate && !s->ended && h.length > 0) {
    // Saturate rather than wrap: a window beyond 2^32 means nothing more anyway.
    s->send_window = std::min<std::uint64_t>(s->send_window + h.length, std::numeric_limits<std::uint32_t>::max());
    if (s->HasUnframedData()) Schedule(s);
  }
  return {};
}

Error SessionCore::HandleOpen(const Header& h, StreamPtr& s) {
  const std::uint32_t id = h.stream_id;
  const bool peer_odd = !client_;
  if (((id & 1) != 0) != peer_odd)
    return Error::New(fmt::format("peer opened stream {} with an id of our side", id), &kProtocol);
  if (streams_.contains(id)) return Error::New(fmt::format("duplicate stream {} opened", id), &kProtocol);
  const OpenedIds::Verdict verdict = peer_ids_.Open(id);
  if (verdict == OpenedIds::Verdict::kSeen)
    return Error::New(fmt::format("stream {} opened again", id), &kProtocol);
  if (closed_) return {};
  const char* refusal = nullptr;
  if (verdict == OpenedIds::Verdict::kTooOld) {
    refusal = "its id is too far behind the newest to tell it from one used before";
  } else if (local_goaway_) {
    refusal = "go-away sent";
  } else {
    auto opened = NewStream(id);
    opened->acked = true;
    if (accept_queue_.TrySend(opened)) {
      s = std::move(opened);
      return {};
    }
    Forget(opened);
    refusal = "backlog exceeded";
  }
  // A peer may open a few more than we accept (its backlog can be larger), but one
  // that goes on while the application takes none ignores the backlog.
  if (++refused_since_accept_ > cfg_.max_refused_streams)
    return Error::New(fmt::format("peer opened more than {} streams past the backlog", cfg_.max_refused_streams),
                      &kProtocol);
  Log("refusing stream {}: {}", id, refusal);
  QueueReset(id);
  return {};
}

Error SessionCore::AdmitPayload(const StreamPtr& s, std::uint32_t length) {
  if (!s || s->ended) return {};
  if (length > s->recv_window) {
    Log("stream {}: {} bytes received with a window of {}", s->id, length, s->recv_window);
    return RecvWindowExceededError();
  }
  s->recv_window -= length;
  if (s->app_closed && length > 0) {
    // Nobody will read it: tell the peer, as TCP does for data after close.
    Log("stream {}: data after close, resetting", s->id);
    ResetStream(s, asio::error::connection_reset);
  }
  return {};
}

void SessionCore::Deliver(const StreamPtr& s, std::span<const unsigned char> data) {
  bool consumed = false;
  while (s->reading && !data.empty()) {
    const std::size_t n = CopyInto(std::span(s->read_bufs.data(), s->read_count), data);
    data = data.subspan(n);
    consumed = true;
    // Completed here, not posted: a reader that asks again at once finds its next read
    // parked before the rest is looked at, so bulk data is copied once, into its
    // buffer, instead of through the stream's queue. (The reader loop holds no state
    // the handler could invalidate: it re-checks the stream and the session after.)
    s->reading = false;
    IoHandler h(std::move(s->read_handler));
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ErrorCode{}, n);
    if (s->ended || s->app_closed || closed_) return;  // nobody will read the rest
  }
  if (!data.empty()) s->recv.Append(data);
  if (consumed) ServeAfterRead(s);
}

void SessionCore::HandlePing(const Header& h) {
  if (h.Has(kFlagSYN)) {
    QueueControl(Header{FrameType::kPing, kFlagACK, 0, h.length});
    return;
  }
  if (h.Has(kFlagACK)) {
    auto it = pings_.find(h.length);
    if (it == pings_.end()) return;
    it->second->answered = true;
    it->second->timer.cancel();
  }
}

void SessionCore::HandleGoAway(const Header& h) {
  remote_goaway_ = true;
  switch (h.length) {
    case kGoAwayNormal:
      Log("received go-away");
      break;
    case kGoAwayProtocolError:
      Log("received protocol error go-away");
      break;
    case kGoAwayInternalError:
      Log("received internal error go-away");
      break;
    default:
      Log("received go-away with unknown code {}", h.length);
  }
}

// ------------------------------------------------------------------ streams

StreamPtr SessionCore::NewStream(std::uint32_t id) {
  auto s = std::make_shared<StreamState>(*this, id, ex_);
  streams_.emplace(id, s);
  return s;
}

void SessionCore::FinishRead(StreamState& s, ErrorCode ec, std::size_t n) {
  if (!s.reading) return;
  if (s.read_direct) {
    // The connection read owns the buffers until it completes (ReadDirect finishes).
    if (!s.read_end_pending) {
      s.read_end_pending = true;
      s.read_end_code = ec;
    }
    direct_read_cancel_.emit(asio::cancellation_type::terminal);
    return;
  }
  s.reading = false;
  PostCompletion(ex_, std::move(s.read_handler), ec, n);
}

void SessionCore::FinishWrite(StreamState& s, ErrorCode ec, std::size_t n) {
  if (!s.writing) return;
  s.writing = false;
  s.write_count = 0;
  PostCompletion(ex_, std::move(s.write_handler), ec, n);
}

// Copies what fits of bufs into the stream's send buffer; returns the bytes taken.
std::size_t SessionCore::Buffer(StreamState& s, std::span<const asio::const_buffer> bufs) {
  std::size_t taken = 0;
  for (const auto& b : bufs) {
    const std::size_t room = kSendBuffer - std::min(kSendBuffer, s.sendq.size());
    if (room == 0) break;
    const std::size_t n = std::min(room, b.size());
    s.sendq.Append(std::span(static_cast<const unsigned char*>(b.data()), n));
    taken += n;
    if (n < b.size()) break;
  }
  return taken;
}

void SessionCore::EndStream(const StreamPtr& s, ErrorCode code) {
  if (!s->acked) {
    s->acked = true;
    --unacked_opens_;
    open_room_.cancel();
  }
  s->timer.cancel();
  if (s->ended) return;
  s->ended = true;
  s->end_code = code;
  if (s->in_service) ++ended_in_service_;  // until the writer comes to it
  if (s->reading && s->recv.empty()) FinishRead(*s, s->fin_received ? asio::error::eof : code, 0);
  FinishWrite(*s, code, 0);
  if (s->send_framed == 0) s->sendq.Clear();  // else once the batch holding it is written
  s->flags_to_send = 0;
  s->fin_to_send = false;
}

void SessionCore::ResetStream(const StreamPtr& s, ErrorCode code) {
  const bool was_ended = s->ended;
  s->recv.Clear();
  EndStream(s, code);
  Forget(s);
  if (!was_ended && !closed_) QueueReset(s->id);
}

void SessionCore::QueueReset(std::uint32_t id) {
  resets_.push_back(id);
  Wake();
}

void SessionCore::EnterClosing(const StreamPtr& s) {
  if (s->closing_seq != 0 || !s->in_table) return;
  s->closing_seq = next_closing_seq_++;
  closing_.emplace(s->closing_seq, s);
  while (closing_.size() > cfg_.max_closing_streams) {
    StreamPtr oldest = closing_.begin()->second;
    Log("{} streams wait for the peer's FIN, resetting stream {}", closing_.size(), oldest->id);
    LeaveClosing(*oldest);
    ResetStream(oldest, asio::error::timed_out);
  }
}

void SessionCore::LeaveClosing(StreamState& s) {
  if (s.closing_seq == 0) return;
  closing_.erase(s.closing_seq);
  s.closing_seq = 0;
}

void SessionCore::Forget(const StreamPtr& s) {
  LeaveClosing(*s);
  if (!s->in_table) return;
  s->in_table = false;
  s->timer.cancel();
  streams_.erase(s->id);
}

void SessionCore::MaybeForget(const StreamPtr& s) {
  // Only once our FIN is framed: until then the peer's window updates still matter.
  if (s->fin_sent && !s->fin_to_send && s->fin_received) {
    s->timer.cancel();
    Forget(s);
  }
}

std::uint32_t SessionCore::WindowDelta(const StreamState& s) const {
  const std::uint64_t held = std::uint64_t{s.recv.size()} + s.recv_window;
  return held >= cfg_.max_stream_window ? 0 : static_cast<std::uint32_t>(cfg_.max_stream_window - held);
}

void SessionCore::ServeAfterRead(const StreamPtr& s) {
  if (s->ended || s->fin_received) return;
  // Window updates go out in halves of the maximum window, not per read.
  if (WindowDelta(*s) >= cfg_.max_stream_window / 2) Schedule(s);
}

void SessionCore::StartTimer(const StreamPtr& s, Duration d, bool open_timer) {
  s->timer.expires_after(d);
  s->timer.async_wait([weak = weak_from_this(), s, open_timer](ErrorCode ec) {
    if (ec) return;
    auto core = weak.lock();
    if (!core || core->closed_ || s->ended) return;
    if (open_timer) {
      if (s->acked) return;
      core->Log("stream {} not acknowledged within the open time-out, resetting", s->id);
    } else {
      if (s->fin_received) return;
      core->Log("stream {} got no FIN within the close time-out, resetting", s->id);
    }
    core->ResetStream(s, asio::error::timed_out);
  });
}

// ------------------------------------------------------------------ stream operations

std::pair<ErrorCode, std::size_t> SessionCore::StreamTryRead(const StreamPtr& s,
                                                            std::span<const asio::mutable_buffer> bufs) {
  if (s->app_closed) return {asio::error::bad_descriptor, 0};
  if (s->reading) return {asio::error::in_progress, 0};
  if (!s->recv.empty()) {
    std::size_t n = 0;
    for (const auto& b : bufs) n += s->recv.Take(std::span(static_cast<unsigned char*>(b.data()), b.size()));
    ServeAfterRead(s);
    return {ErrorCode{}, n};
  }
  if (s->fin_received) return {asio::error::eof, 0};
  if (s->ended) return {s->end_code, 0};
  return {asio::error::would_block, 0};
}

std::pair<ErrorCode, std::size_t> SessionCore::StreamTryWrite(const StreamPtr& s,
                                                             std::span<const asio::const_buffer> bufs) {
  if (s->app_closed) return {asio::error::bad_descriptor, 0};
  if (s->writing) return {asio::error::in_progress, 0};
  if (s->ended) return {s->end_code, 0};
  if (s->fin_sent) return {asio::error::broken_pipe, 0};
  if (const std::size_t n = Buffer(*s, bufs); n > 0) {
    if (s->send_window > 0) Schedule(s);
    return {ErrorCode{}, n};
  }
  return {asio::error::would_block, 0};  // the send buffer is full
}

void SessionCore::StreamRead(const StreamPtr& s, std::span<const asio::mutable_buffer> bufs, IoHandler h) {
  if (auto [ec, n] = StreamTryRead(s, bufs); ec != asio::error::would_block)
    return PostCompletion(ex_, std::move(h), ec, n);
  s->read_count = std::min(bufs.size(), kMaxIoBuffers);
  std::copy_n(bufs.begin(), s->read_count, s->read_bufs.begin());
  s->reading = true;
  auto slot = asio::get_associated_cancellation_slot(h);
  Park(s->read_handler, std::move(h));
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), st = std::weak_ptr<StreamState>(s)](asio::cancellation_type) {
      auto core = weak.lock();
      auto s = st.lock();
      if (core && s) core->StreamCancelRead(s, asio::error::operation_aborted);
    });
  }
}

void SessionCore::StreamWrite(const StreamPtr& s, std::span<const asio::const_buffer> bufs, IoHandler h) {
  if (auto [ec, n] = StreamTryWrite(s, bufs); ec != asio::error::would_block)
    return PostCompletion(ex_, std::move(h), ec, n);
  // The send buffer is full: wait until the writer has framed some of it.
  s->write_count = std::min(bufs.size(), kMaxIoBuffers);
  std::copy_n(bufs.begin(), s->write_count, s->write_bufs.begin());
  s->writing = true;
  auto slot = asio::get_associated_cancellation_slot(h);
  Park(s->write_handler, std::move(h));
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), st = std::weak_ptr<StreamState>(s)](asio::cancellation_type) {
      auto core = weak.lock();
      auto s = st.lock();
      if (core && s) core->StreamCancelWrite(s, asio::error::operation_aborted);
    });
  }
}

void SessionCore::StreamCancelRead(const StreamPtr& s, ErrorCode code) { FinishRead(*s, code, 0); }

void SessionCore::StreamCancelWrite(const StreamPtr& s, ErrorCode code) { FinishWrite(*s, code, 0); }

void SessionCore::StreamCloseWrite(const StreamPtr& s) {
  if (s->fin_sent || s->ended || s->app_closed) return;
  s->fin_sent = true;
  s->fin_to_send = true;
  Schedule(s);
  MaybeForget(s);
}

void SessionCore::StreamClose(const StreamPtr& s, ErrorCode pending_code) {
  if (s->app_closed) return;
  s->app_closed = true;
  FinishRead(*s, pending_code, 0);
  StreamCancelWrite(s, pending_code);
  if (s->ended || closed_) {
    Forget(s);
    return;
  }
  if (!s->recv.empty()) {
    // Unread data would be lost silently otherwise: reset, as TCP does.
    Log("stream {} closed with unread data, resetting", s->id);
    ResetStream(s, asio::error::connection_reset);
    return;
  }
  if (!s->fin_sent) {
    s->fin_sent = true;
    s->fin_to_send = true;
    Schedule(s);
  }
  if (s->fin_received) {
    MaybeForget(s);
  } else {
    StartTimer(s, cfg_.stream_close_timeout, false);
    EnterClosing(s);
  }
}

// ------------------------------------------------------------------ writer

bool SessionCore::NeedsWriter(const StreamState& s) const {
  if (s.ended) return false;
  return s.flags_to_send != 0 || (s.HasUnframedData() && s.send_window > 0) ||
         (s.fin_to_send && !s.writing && !s.HasUnframedData());
}

void SessionCore::Wake() {
  if (writer_idle_) wake_.cancel();
}

void SessionCore::Schedule(const StreamPtr& s) {
  // An ended stream has nothing left to send (its reset goes on its own).
  if (s->in_service || s->ended || writer_done_) return;
  if (service_count_ == service_.size()) {
    std::vector<StreamPtr> bigger(service_.size() * 2);
    for (std::size_t i = 0; i < service_count_; ++i)
      bigger[i] = std::move(service_[(service_head_ + i) % service_.size()]);
    service_ = std::move(bigger);
    service_head_ = 0;
  }
  service_[(service_head_ + service_count_) % service_.size()] = s;
  ++service_count_;
  s->in_service = true;
  Wake();
}

void SessionCore::QueueControl(const Header& h) {
  const bool droppable = h.type == FrameType::kPing && h.Has(kFlagACK);
  if (control_count_ >= (droppable ? kControlDroppable : kControlCapacity)) {
    Log("too many session frames queued, dropping one");
    return;
  }
  EncodeHeader(h, control_[(control_head_ + control_count_) % control_.size()]);
  ++control_count_;
  Wake();
}

Awaitable<void> SessionCore::WriteLoop() {
  std::array<HeaderBytes, kBatchFrames> headers;
  std::array<asio::const_buffer, kBatchBuffers> bufs;
  std::array<StreamPtr, kBatchFrames> inflight;  // streams whose data is in this batch
  std::size_t ninflight = 0;

  for (;;) {
    std::size_t nframes = 0, nbufs = 0, batch_bytes = 0;
    ninflight = 0;
    // Session frames first: pings must not queue behind bulk data.
    while (control_count_ > 0 && nframes < kBatchFrames) {
      headers[nframes] = control_[control_head_];
      control_head_ = (control_head_ + 1) % control_.size();
      --control_count_;
      bufs[nbufs++] = asio::buffer(headers[nframes++]);
    }
    // Then resets, which leave after whatever the stream had in earlier batches; at
    // most half the batch, so that streams keep their turns under a flood of them.
    while (!closed_ && !resets_.empty() && nframes < kBatchFrames / 2) {
      EncodeHeader(Header{FrameType::kWindowUpdate, kFlagRST, resets_.front(), 0}, headers[nframes]);
      bufs[nbufs++] = asio::buffer(headers[nframes++]);
      resets_.pop_front();
    }
    // Then streams, in turn; one with more to send goes to the back.
    std::size_t turns = closed_ ? 0 : service_count_;
    while (turns-- > 0 && nframes + 3 <= kBatchFrames && nbufs + 3 <= kBatchBuffers && batch_bytes < kBatchBytes) {
      StreamPtr s = std::move(service_[service_head_]);
      service_head_ = (service_head_ + 1) % service_.size();
      --service_count_;
      s->in_service = false;
      if (s->ended) {
        --ended_in_service_;
        continue;
      }

      auto add_header = [&](const Header& h) {
        EncodeHeader(h, headers[nframes]);
        bufs[nbufs++] = asio::buffer(headers[nframes++]);
      };
      const std::uint32_t delta = WindowDelta(*s);
      if (s->flags_to_send != 0 || (delta >= cfg_.max_stream_window / 2 && !s->fin_received)) {
        add_header(Header{FrameType::kWindowUpdate, s->flags_to_send, s->id, delta});
        s->recv_window += delta;
        s->flags_to_send = 0;
      }
      bool has_data = false;
      // Room is kept for a FIN header after the data.
      while (s->HasUnframedData() && s->send_window > 0 && nframes + 2 <= kBatchFrames &&
             nbufs + 3 <= kBatchBuffers && batch_bytes < kBatchBytes) {
        const std::size_t limit =
            std::min<std::uint64_t>({s->send_window, kMaxDataFrame, s->sendq.size() - s->send_framed});
        const std::size_t header_at = nbufs++;
        const std::size_t len = s->sendq.Peek(s->send_framed, limit, bufs.data(), kBatchBuffers - 1, nbufs);
        EncodeHeader(Header{FrameType::kData, 0, s->id, static_cast<std::uint32_t>(len)}, headers[nframes]);
        bufs[header_at] = asio::buffer(headers[nframes++]);
        s->send_window -= len;
        s->send_framed += len;
        batch_bytes += len;
        has_data = true;
      }
      if (has_data) inflight[ninflight++] = s;
      if (s->fin_to_send && !s->writing && !s->HasUnframedData()) {
        add_header(Header{FrameType::kWindowUpdate, kFlagFIN, s->id, 0});
        s->fin_to_send = false;
        MaybeForget(s);
      }
      if (NeedsWriter(*s)) Schedule(s);
    }

    if (reader_waiting_ && WriterBacklog() <= cfg_.max_owed_frames / 2) reader_wake_.cancel();
    if (nframes == 0) {
      if (closed_) break;
      writer_idle_ = true;
      co_await wake_.async_wait(kUseTuple);
      writer_idle_ = false;
      continue;
    }

    // Our own loop rather than asio::async_write, which cuts every call at 64 KiB: a
    // batch leaves in one system call when the socket takes it, and frames are not
    // split into a large write and a few stray bytes. What the connection takes at once
    // needs no operation (nor the watch on its time).
    ErrorCode ec;
    for (std::size_t first = 0; first < nbufs;) {
      const std::span<const asio::const_buffer> rest(bufs.data() + first, nbufs - first);
      auto [wec, n] = conn_->TryWriteSome(rest);
      if (wec == asio::error::would_block) {
        if (!conn_writing_) {
          write_started_ = std::chrono::steady_clock::now();
          conn_writing_ = true;
          WatchWrite();
        }
        auto [aec, an] = co_await conn_->async_write_some(rest, kUseTuple);
        wec = aec;
        n = an;
      }
      for (; first < nbufs && n >= bufs[first].size(); ++first) n -= bufs[first].size();
      if (first < nbufs) bufs[first] += n;
      if (wec) {
        ec = wec;
        break;
      }
    }
    conn_writing_ = false;

    for (std::size_t i = 0; i < ninflight; ++i) {
      StreamPtr s = std::move(inflight[i]);
      // The framed bytes are on the wire (or lost with the connection): drop them,
      // then let a parked write move into the room.
      s->sendq.Consume(s->send_framed);
      s->send_framed = 0;
      if (s->ended) {
        s->sendq.Clear();
        continue;
      }
      if (s->writing) {
        const std::size_t n = Buffer(*s, std::span(s->write_bufs.data(), s->write_count));
        if (n > 0) FinishWrite(*s, {}, n);
      }
      if (NeedsWriter(*s)) Schedule(s);
    }
    if (ec) {
      if (!closed_) Shutdown(Error::Wrap("write to the connection", Error::FromCode(ec)));
      break;
    }
    if (closed_ && control_count_ == 0) break;
  }
  writer_done_ = true;
  for (std::size_t i = 0; i < service_count_; ++i) service_[(service_head_ + i) % service_.size()].reset();
  service_count_ = 0;
  ended_in_service_ = 0;
  control_head_ = control_count_ = 0;  // what did not leave never will
  write_timer_.cancel();  // nothing left to watch
  if (flush_then_close_) conn_->Close();
}

// One timer watches every write to the connection: it is armed when a write starts and
// none is armed, and on expiry either ends the session (the write in flight is older
// than the time-out) or re-arms for the write in flight. Arming per write would cost
// two timer system calls per batch.
void SessionCore::WatchWrite() {
  if (write_watch_armed_ || closed_) return;
  write_watch_armed_ = true;
  write_timer_.expires_at(write_started_ + cfg_.connection_write_timeout);
  write_timer_.async_wait([weak = weak_from_this()](ErrorCode ec) {
    auto core = weak.lock();
    if (!core) return;
    core->write_watch_armed_ = false;
    if (ec || core->closed_ || !core->conn_writing_) return;
    if (std::chrono::steady_clock::now() - core->write_started_ >= core->cfg_.connection_write_timeout) {
      core->Log("write to the connection timed out");
      core->Shutdown(ConnectionWriteTimeoutError());
      core->conn_->Close();
      return;
    }
    core->WatchWrite();
  });
}

Awaitable<void> SessionCore::KeepAliveLoop() {
  while (!closed_) {
    keepalive_timer_.expires_after(cfg_.keepalive_interval);
    co_await keepalive_timer_.async_wait(kUseTuple);
    if (closed_) break;
    auto r = co_await Ping();
    if (!r && !closed_) {
      Log("keepalive failed: {}", r.error().text());
      Shutdown(KeepAliveTimeoutError());
    }
  }
}

}  // namespace brindlow::net::yamux::detail
