// The stream side of a QUIC connection: streams as Conns, their reads and writes, and
// how they end.
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>

#include "net/quic/connection_core.h"

namespace brindlow::net::quic::detail {

namespace {

// Posting, and not calling, keeps a handler from running inside the StreamRead or StreamWrite that
// completes it. The cancellation slot is cleared first, so a later cancel cannot act on a finished
// operation.
template <class H>
void PostCompletion(const ConnectionCore::Ex& ex, H h, ErrorCode ec, std::size_t n) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.clear();
  asio::post(ex, asio::append(std::move(h), ec, n));
}

// Boost 1.81's move assignment of any_completion_handler recurses; swap in a new one.
void Park(IoHandler& slot, IoHandler h) {
  IoHandler taken(std::move(h));
  slot.swap(taken);
}

// Holds the connection strongly, so it lives as long as a stream in use. Both DoClose and the
// destructor end in StreamClose, which does nothing the second time.
class StreamConn final : public Conn {
 public:
  StreamConn(std::shared_ptr<ConnectionCore> core, StreamPtr s) : core_(std::move(core)), s_(std::move(s)) {}
  ~StreamConn() override { core_->StreamClose(s_); }

  executor_type get_executor() override { return core_->executor(); }
  Addr LocalAddr() const override { return core_->LocalAddr(); }
  Addr RemoteAddr() const override { return core_->RemoteAddr(); }

 protected:
  void DoRead(MutableBuffers bufs, IoHandler h) override { core_->StreamRead(s_, bufs, std::move(h)); }
  void DoWrite(ConstBuffers bufs, IoHandler h) override { core_->StreamWrite(s_, bufs, std::move(h)); }
  std::pair<ErrorCode, std::size_t> DoTryRead(MutableBuffers bufs) override { return core_->StreamTryRead(s_, bufs); }
  std::pair<ErrorCode, std::size_t> DoTryWrite(ConstBuffers bufs) override { return core_->StreamTryWrite(s_, bufs); }
  void DoClose() override { core_->StreamClose(s_); }
  // The FIN is the stream's end marker and its half-close at once.
  void DoCloseWrite() override { core_->StreamCloseWrite(s_); }

 private:
  std::shared_ptr<ConnectionCore> core_;
  StreamPtr s_;
};

}  // namespace

ConnPtr ConnectionCore::MakeStream(const StreamPtr& s) { return std::make_unique<StreamConn>(shared_from_this(), s); }

// ------------------------------------------------------------------ stream operations

void ConnectionCore::GiveBackCredit(StreamState& s, std::size_t n) {
  // QUIC limits data per stream and per connection, so 1000 bytes read raise both limits by 1000.
  // For a stream that is gone only the connection's limit is raised, which the other streams still
  // depend on.
  if (n == 0 || closed_) return;
  if (!s.gone) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  ScheduleFlush();
}

std::pair<ErrorCode, std::size_t> ConnectionCore::StreamTryRead(const StreamPtr& s, MutableBuffers bufs) {
  if (s->app_closed) return {asio::error::bad_descriptor, 0};
  if (s->reading) return {asio::error::in_progress, 0};
  // Buffered bytes come before the end or an error: with 5 bytes waiting and the FIN already in,
  // the bytes are returned first, and eof follows once recv is empty.
  if (!s->recv.empty()) {
    std::size_t n = 0;
    for (const auto& b : bufs) n += s->recv.Take(std::span(static_cast<unsigned char*>(b.data()), b.size()));
    GiveBackCredit(*s, n);
    return {ErrorCode{}, n};
  }
  if (s->recv_fin) return {asio::error::eof, 0};
  if (s->recv_error) return {s->recv_error, 0};
  return {asio::error::would_block, 0};
}

std::pair<ErrorCode, std::size_t> ConnectionCore::StreamTryWrite(const StreamPtr& s, ConstBuffers bufs) {
  if (s->app_closed) return {asio::error::bad_descriptor, 0};
  if (s->writing) return {asio::error::in_progress, 0};
  if (s->send_error) return {s->send_error, 0};
  if (s->fin_wanted) return {asio::error::broken_pipe, 0};
  std::size_t taken = 0;
  for (const auto& b : bufs) {
    // The min keeps the subtraction from wrapping if the buffer is over its limit. With 10 bytes
    // of room, buffers of 6 and 8 give 6 and then 4, so 10 are taken and the caller must write the
    // rest again.
    const std::size_t room = kSendBuffer - std::min(kSendBuffer, s->send.size());
    if (room == 0) break;
    const std::size_t n = std::min(room, b.size());
    s->send.Append(std::span(static_cast<const unsigned char*>(b.data()), n));
    taken += n;
    if (n < b.size()) break;
  }
  if (taken == 0) return {asio::error::would_block, 0};
  QueueSend(s);
  ScheduleFlush();
  return {ErrorCode{}, taken};
}

void ConnectionCore::StreamRead(const StreamPtr& s, MutableBuffers bufs, IoHandler h) {
  if (auto [ec, n] = StreamTryRead(s, bufs); ec != asio::error::would_block) return PostCompletion(ex_, std::move(h), ec, n);
  s->read_bufs = BufferArray<asio::mutable_buffer>(bufs);
  s->reading = true;
  auto slot = asio::get_associated_cancellation_slot(h);
  Park(s->read_handler, std::move(h));
  if (slot.is_connected()) {
    // Weak pointers keep the slot from holding the stream alive. The locked copies are locals
    // because FinishRead clears the slot, which destroys this lambda's captures while it runs.
    slot.assign([weak = weak_from_this(), st = std::weak_ptr<StreamState>(s)](asio::cancellation_type) {
      auto core = weak.lock();
      auto s = st.lock();
      if (core && s) core->FinishRead(*s, asio::error::operation_aborted, 0);
    });
  }
}

void ConnectionCore::StreamWrite(const StreamPtr& s, ConstBuffers bufs, IoHandler h) {
  if (auto [ec, n] = StreamTryWrite(s, bufs); ec != asio::error::would_block)
    return PostCompletion(ex_, std::move(h), ec, n);
  // The send buffer is full: wait for acknowledgements.
  s->write_bufs = BufferArray<asio::const_buffer>(bufs);
  s->writing = true;
  auto slot = asio::get_associated_cancellation_slot(h);
  Park(s->write_handler, std::move(h));
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), st = std::weak_ptr<StreamState>(s)](asio::cancellation_type) {
      auto core = weak.lock();
      auto s = st.lock();
      if (core && s) core->FinishWrite(*s, asio::error::operation_aborted, 0);
    });
  }
}

void ConnectionCore::FinishRead(StreamState& s, ErrorCode ec, std::size_t n) {
  // The flag lets just one of data, cancellation and close complete the read. It is cleared and
  // the handler moved out before posting, so the next read can start.
  if (!s.reading) return;
  s.reading = false;
  IoHandler h;
  h.swap(s.read_handler);
  PostCompletion(ex_, std::move(h), ec, n);
}

void ConnectionCore::FinishWrite(StreamState& s, ErrorCode ec, std::size_t n) {
  if (!s.writing) return;
  s.writing = false;
  IoHandler h;
  h.swap(s.write_handler);
  PostCompletion(ex_, std::move(h), ec, n);
}

void ConnectionCore::ServeRead(const StreamPtr& s) {
  if (!s->reading) return;
  s->reading = false;  // so the try below may run
  auto [ec, n] = StreamTryRead(s, s->read_bufs.span());
  // Set again in either case: FinishRead ignores a stream without it, and on would_block the read
  // stays parked.
  s->reading = true;
  if (ec != asio::error::would_block) FinishRead(*s, ec, n);
}

void ConnectionCore::ServeWrite(const StreamPtr& s) {
  if (!s->writing) return;
  s->writing = false;
  auto [ec, n] = StreamTryWrite(s, s->write_bufs.span());
  s->writing = true;
  if (ec != asio::error::would_block) FinishWrite(*s, ec, n);
}

void ConnectionCore::QueueSend(const StreamPtr& s) {
  // Without the queued flag, a stream written to twice before a flush would be listed twice.
  if (s->queued || s->gone || s->blocked) return;
  s->queued = true;
  send_list_.push_back(s);
}

void ConnectionCore::StreamCloseWrite(const StreamPtr& s) {
  if (s->fin_wanted || s->app_closed || s->gone || closed_) return;
  // Bytes already in send stay there, and later writes fail with broken_pipe. The stream is queued
  // even with nothing buffered, since the FIN alone must go out.
  s->fin_wanted = true;
  QueueSend(s);
  ScheduleFlush();
}

void ConnectionCore::StreamClose(const StreamPtr& s) {
  if (s->app_closed) return;
  s->app_closed = true;
  FinishRead(*s, asio::error::bad_descriptor, 0);
  FinishWrite(*s, asio::error::bad_descriptor, 0);
  if (closed_ || s->gone) {
    // A stream that is still running stays in streams_, as its buffered bytes and FIN may have yet
    // to be sent.
    streams_.erase(s->id);
    return;
  }
  // Reading ends at once: the peer is asked to stop (code 0) and what waits unread is
  // dropped, its credit given back.
  if (!s->recv_fin && !s->recv_error) ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
  const std::size_t unread = s->recv.size();
  s->recv.Clear();
  // Only the connection's limit is raised, as the peer is not to send more on this stream. If 3000
  // unread bytes were dropped without this, the other streams would have 3000 bytes less to share.
  if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
  // Sending ends after what is buffered, with a FIN.
  if (!s->fin_wanted && !s->send_error) {
    s->fin_wanted = true;
    QueueSend(s);
  }
  ScheduleFlush();
}

}  // namespace brindlow::net::quic::detail
