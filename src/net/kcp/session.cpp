/*
 * Ties a KCP engine to a datagram link, optional error correction, a timer and the handlers of a
 * connection. Written bytes go through TakeWrite into the engine, whose Flush calls OnOutput with
 * datagrams; SendPending hands the gathered batch to the link. Incoming datagrams go through
 * OnDatagram into the engine, and Wake then completes the parked read, write or shutdown.
 * Whichever of progress, cancellation or end comes first clears an operation's flag and takes its
 * handler. Callers must hold a shared_ptr, since an ending session may be dropped by its link
 * while a method runs.
 */
#include "net/kcp/session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace brindlow::net::kcp {

namespace {

// Datagrams gathered before one sendmmsg call (the arena of a session holds this many,
// so it stays small for a server with many sessions).
constexpr std::size_t kOutBatch = 16;

// The slot is fetched before h is moved away and cleared so that a late cancel cannot reach a
// finished operation. Posting keeps the handler from running inside the call that completes it.
template <class H, class... Args>
void PostCompletion(const NetExecutor& ex, H h, Args... args) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.clear();
  asio::post(ex, asio::append(std::move(h), args...));
}

// Boost 1.81's move assignment of any_completion_handler recurses; swap instead.
template <class H>
void Park(H& slot, H h) {
  H taken(std::move(h));
  slot.swap(taken);
}

}  // namespace

SessionOptions ClientSessionOptions(std::uint32_t conv) {
  SessionOptions o;
  o.kcp.conv = conv;
  o.kcp.send_window = 128;
  o.kcp.recv_window = 512;
  return o;
}

SessionOptions SocketSessionOptions() {
  SessionOptions o;
  o.kcp.conv = 1;
  o.kcp.send_window = 1024;
  o.kcp.recv_window = 1024;
  return o;
}

namespace {
// Works on a copy, so the session's o_ keeps the whole datagram size while the engine's settings
// hold the reduced one: 1350 with error correction leaves 1342.
Settings WithMtu(SessionOptions o) {
  // The FEC header is part of the datagram: KCP gets what is left.
  o.kcp.mtu = static_cast<std::uint32_t>(o.mtu - (o.data_shards > 0 ? kFecDataHeader : 0));
  return o.kcp;
}
}  // namespace

Session::Session(NetExecutor ex, SessionOptions o, std::shared_ptr<DatagramLink> link, udp::Endpoint peer)
    : ex_(ex),
      o_(o),
      link_(std::move(link)),
      peer_(peer),
      kcp_(WithMtu(o), [this](std::span<const unsigned char> d) { OnOutput(d); }),
      timer_(ex),
      start_(std::chrono::steady_clock::now()),
      out_arena_(kOutBatch * o.mtu) {
  if (o_.data_shards > 0) {
    fec_enc_ = std::make_unique<FecEncoder>(o_.data_shards, o_.parity_shards, o_.mtu);
    fec_dec_ = std::make_unique<FecDecoder>(o_.data_shards, o_.parity_shards, o_.mtu);
  }
  out_.reserve(kOutBatch);
}

Session::~Session() = default;

std::uint32_t Session::NowMs() const {
  // The clock starts at zero with the session and wraps after about 49.7 days, which the engine's
  // signed differences allow for.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
}

SessionStats Session::Stats() const {
  SessionStats s;
  if (fec_dec_) {
    s.fec_recovered = fec_dec_->recovered();
    s.fec_errors = fec_dec_->errors();
  }
  s.retransmits = kcp_.Retransmissions();
  s.bad_datagrams = bad_datagrams_;
  s.wakeups = wakeups_;
  return s;
}

// ------------------------------------------------------------------ sending

void Session::OnOutput(std::span<const unsigned char> d) {
  const std::size_t header = fec_enc_ ? kFecDataHeader : 0;
  // One datagram may complete a run and bring all its parity along, so room for both is made
  // before writing. With 16 slots and 3 parity shards, 12 used slots still fit (12 + 4 = 16),
  // while 13 make the batch leave first.
  if (out_used_ + o_.mtu * (1 + static_cast<std::size_t>(o_.parity_shards)) > out_arena_.size()) SendPending();
  unsigned char* at = out_arena_.data() + out_used_;
  // With error correction the gap in front is for the header, which Encode writes below, after the
  // buffer covering it has been queued.
  std::memcpy(at + header, d.data(), d.size());
  out_.push_back({asio::const_buffer(at, header + d.size()), &peer_});
  out_used_ += o_.mtu;
  if (!fec_enc_) return;
  for (auto parity : fec_enc_->Encode(at, d.size())) {
    unsigned char* p = out_arena_.data() + out_used_;
    // Copied because the encoder reuses its slots for the next run, which may fill up before this
    // batch is sent.
    std::memcpy(p, parity.data(), parity.size());
    out_.push_back({asio::const_buffer(p, parity.size()), &peer_});
    out_used_ += o_.mtu;
  }
}

void Session::SendPending() {
  // The entries point into the arena and at peer_. The arena is reused right after, so the link
  // has to be finished with the bytes when Send returns.
  if (!out_.empty() && link_) link_->Send(out_);
  out_.clear();
  out_used_ = 0;
}

// This can end the session. Callers still go on to Wake and Schedule, which then find nothing
// parked and end_ set.
void Session::Flush(bool ack_only) {
  kcp_.Flush(NowMs(), ack_only);
  SendPending();
  // A segment sent again and again without answer: the peer is gone.
  if (kcp_.Dead()) Abort(asio::error::connection_aborted);
}

void Session::Schedule() {
  // One wait at a time, and only while the engine has work, so an idle session causes no wake-ups.
  if (timer_armed_ || end_ || !kcp_.Busy()) return;
  timer_armed_ = true;
  timer_.expires_after(std::chrono::milliseconds(kcp_.settings().interval_ms));
  // The weak pointer keeps a pending timer from holding the session alive. The flag is cleared on
  // cancellation too, as it tells only whether a wait is outstanding.
  timer_.async_wait([weak = weak_from_this()](ErrorCode ec) {
    if (auto self = weak.lock()) {
      self->timer_armed_ = false;
      if (!ec) self->OnTimer();
    }
  });
}

void Session::OnTimer() {
  if (end_) return;
  ++wakeups_;
  Flush(false);
  Wake();
  Schedule();
}

// ------------------------------------------------------------------ receiving

void Session::OnDatagram(std::span<const unsigned char> datagram) {
  if (end_) return;
  const std::uint32_t now = NowMs();
  if (fec_dec_) {
    FecPacket p;
    if (!ParseFecPacket(datagram, p)) {
      ++bad_datagrams_;
      return;
    }
    if (p.type == kFecTypeData) {
      if (kcp_.Input(datagram.subspan(kFecDataHeader), now, true) != Control::InputResult::kOk) ++bad_datagrams_;
    }
    // The decoder gets data shards as well as parity, since it needs those that arrived to rebuild
    // one that did not.
    for (auto payload : fec_dec_->Decode(p)) {
      if (payload.size() >= kSegmentHeader) kcp_.Input(payload, now, false);
    }
  } else if (kcp_.Input(datagram, now, true) != Control::InputResult::kOk) {
    ++bad_datagrams_;
  }
  // Without ack_no_delay the acknowledgements wait for the next timer tick.
  if (o_.ack_no_delay) Flush(true);
  Wake();
  Schedule();
}

// Completes what waits and can go on now.
void Session::Wake() {
  if (reading_ && kcp_.Readable() > 0) {
    const std::size_t n = GiveRead(read_bufs_.span());
    CompleteRead({}, n);
  }
  if (writing_ && kcp_.SendCapacity() > 0) {
    const std::size_t n = TakeWrite(write_bufs_.span());
    CompleteWrite({}, n);
  }
  // Checked last: a write taken just above has queued new segments, and the shutdown must wait for
  // their acknowledgement too.
  if (shutting_down_ && kcp_.WaitingSegments() == 0) {
    shutting_down_ = false;
    ShutdownHandler h;
    h.swap(shutdown_h_);
    PostCompletion(ex_, std::move(h), ErrorCode());
  }
}

// ------------------------------------------------------------------ the connection side

std::size_t Session::GiveRead(MutableBuffers bufs) {
  std::size_t done = 0;
  for (const auto& b : bufs) {
    const std::size_t n = kcp_.Recv({static_cast<unsigned char*>(b.data()), b.size()});
    done += n;
    // A buffer left partly filled means the engine has no more bytes in order.
    if (n < b.size()) break;
  }
  // Reading may have opened our window: the peer learns it at the next tick.
  Schedule();
  return done;
}

std::size_t Session::TakeWrite(ConstBuffers bufs) {
  std::size_t done = 0;
  for (const auto& b : bufs) {
    const std::size_t n = kcp_.Send({static_cast<const unsigned char*>(b.data()), b.size()});
    done += n;
    if (n < b.size()) break;
  }
  if (done > 0) {
    if (!o_.write_delay) Flush(false);
    Schedule();
  }
  return done;
}

std::pair<ErrorCode, std::size_t> Session::TryRead(MutableBuffers bufs) {
  // Received bytes go before the end: a reader of an ended session first gets what is left, then
  // end_.
  if (kcp_.Readable() > 0) return {ErrorCode(), GiveRead(bufs)};
  if (end_) return {end_, 0};
  return {asio::error::would_block, 0};
}

std::pair<ErrorCode, std::size_t> Session::TryWrite(ConstBuffers bufs) {
  if (end_) return {end_, 0};
  if (kcp_.SendCapacity() == 0) return {asio::error::would_block, 0};
  return {ErrorCode(), TakeWrite(bufs)};
}

void Session::Read(MutableBuffers bufs, IoHandler h) {
  if (auto [ec, n] = TryRead(bufs); ec != asio::error::would_block) return PostCompletion(ex_, std::move(h), ec, n);
  // There is room for one parked read, so the next has to wait for this handler, and the memory
  // behind the buffers must stay valid until then.
  read_bufs_ = BufferArray<asio::mutable_buffer>(bufs);
  reading_ = true;
  auto slot = asio::get_associated_cancellation_slot(h);
  Park(read_h_, std::move(h));
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->CompleteRead(asio::error::operation_aborted, 0);
    });
  }
}

void Session::Write(ConstBuffers bufs, IoHandler h) {
  // A write succeeds as soon as some of the bytes are taken; n tells the caller how many, and the
  // rest is for it to write again.
  if (auto [ec, n] = TryWrite(bufs); ec != asio::error::would_block) return PostCompletion(ex_, std::move(h), ec, n);
  write_bufs_ = BufferArray<asio::const_buffer>(bufs);
  writing_ = true;
  auto slot = asio::get_associated_cancellation_slot(h);
  Park(write_h_, std::move(h));
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->CompleteWrite(asio::error::operation_aborted, 0);
    });
  }
}

// KCP has no end marker: a graceful end waits until the peer has acknowledged all.
void Session::Shutdown(ShutdownHandler h) {
  // end_ holds no error while the session lives, so this reports success when nothing waits and
  // the reason when the session has ended.
  if (end_ || kcp_.WaitingSegments() == 0) return PostCompletion(ex_, std::move(h), end_);
  shutting_down_ = true;
  auto slot = asio::get_associated_cancellation_slot(h);
  Park(shutdown_h_, std::move(h));
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      auto self = weak.lock();
      if (!self || !self->shutting_down_) return;
      // Cancelling gives up the wait only; the session goes on and its segments are still sent.
      self->shutting_down_ = false;
      ShutdownHandler taken;
      taken.swap(self->shutdown_h_);
      PostCompletion(self->ex_, std::move(taken), ErrorCode(asio::error::operation_aborted));
    });
  }
  Schedule();
}

void Session::CompleteRead(ErrorCode ec, std::size_t n) {
  if (!reading_) return;
  reading_ = false;
  IoHandler h;
  h.swap(read_h_);
  PostCompletion(ex_, std::move(h), ec, n);
}

void Session::CompleteWrite(ErrorCode ec, std::size_t n) {
  if (!writing_) return;
  writing_ = false;
  IoHandler h;
  h.swap(write_h_);
  PostCompletion(ex_, std::move(h), ec, n);
}

void Session::Finish(ErrorCode ec) {
  if (end_) return;
  // ec has to be an error, because end_ also serves as the flag that the session is over. It is
  // set before the parked handlers are completed with it.
  end_ = ec;
  timer_.cancel();
  CompleteRead(ec, 0);
  CompleteWrite(ec, 0);
  if (shutting_down_) {
    shutting_down_ = false;
    ShutdownHandler h;
    h.swap(shutdown_h_);
    PostCompletion(ex_, std::move(h), ec);
  }
}

void Session::Abort(ErrorCode why) {
  Finish(why);
  // Moving link_ out makes Ended run once and gives up the session's hold on the link, which for a
  // listener breaks the cycle of the two owning each other.
  if (auto link = std::move(link_)) link->Ended(*this);
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  // What is queued gets one chance to leave, as the peers do on close.
  if (!end_ && link_) Flush(false);
  // If the flush found the link dead, it has already aborted: end_ is set and link_ is empty, so
  // this call changes nothing.
  Abort(asio::error::operation_aborted);
}

// ------------------------------------------------------------------ Conn

namespace {

class SessionConn final : public Conn {
 public:
  explicit SessionConn(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  // Dropping the connection without Close() still ends the session (and what waits on it).
  ~SessionConn() override { s_->Close(); }

  executor_type get_executor() override { return s_->executor(); }
  Addr LocalAddr() const override { return s_->LocalAddr(); }
  Addr RemoteAddr() const override { return s_->RemoteAddr(); }

 protected:
  void DoRead(MutableBuffers bufs, IoHandler h) override { s_->Read(bufs, std::move(h)); }
  void DoWrite(ConstBuffers bufs, IoHandler h) override { s_->Write(bufs, std::move(h)); }
  std::pair<ErrorCode, std::size_t> DoTryRead(MutableBuffers bufs) override { return s_->TryRead(bufs); }
  std::pair<ErrorCode, std::size_t> DoTryWrite(ConstBuffers bufs) override { return s_->TryWrite(bufs); }
  void DoClose() override { s_->Close(); }
  // KCP carries no end marker: the peer cannot learn of a half-close.
  void DoCloseWrite() override {}
  void DoShutdown(ShutdownHandler h) override { s_->Shutdown(std::move(h)); }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace

// The connection closes the session when destroyed, so a session belongs in one connection only.
ConnPtr MakeSessionConn(std::shared_ptr<Session> s) { return std::make_unique<SessionConn>(std::move(s)); }

}  // namespace brindlow::net::kcp
