#include "net/websocket_conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/buffer_pool.h"
#include "net/layer_handlers.h"
#include "net/websocket_error.h"
#include "net/websocket_frame.h"

namespace brindlow::net {

namespace {

namespace wf = websocket_frame;

// Raw bytes from the connection below; a header and a whole control frame always fit.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// Frames being sent (a masked client frame) or still owed after a cancelled write.
constexpr std::size_t kWriteBufferSize = 64 * 1024;
static_assert(wf::kMaxHeaderSize + kWebSocketMaxWriteFrame <= kWriteBufferSize);
// A read this large goes straight into the caller's memory when only payload is due.
constexpr std::size_t kDirectReadMin = 4 * 1024;
constexpr std::size_t kControlFrameMax = 2 + 4 + wf::kMaxControlPayload;

// Masking keys must not be predictable (RFC 6455 10.3); they are drawn from the CSPRNG
// a batch at a time rather than per frame.
class MaskKeys {
 public:
  wf::MaskKey Next() {
    if (used_ == kBatch) {
      if (RAND_bytes(bytes_, sizeof bytes_) != 1) throw std::runtime_error("websocket: no random bytes for a mask");
      used_ = 0;
    }
    wf::MaskKey k;
    std::memcpy(k.data(), bytes_ + 4 * used_++, 4);
    return k;
  }

 private:
  static constexpr std::size_t kBatch = 64;
  unsigned char bytes_[4 * kBatch];
  std::size_t used_ = kBatch;
};

struct State {
  State(ConnPtr next, bool is_client)
      : inner(std::move(next)),
        ex(inner->get_executor()),
        net(layer_handlers::NetExecutorOf(ex, "WebSocket")),
        client(is_client),
        reader(!is_client, kWebSocketMaxReadFrame),
        rbuf(kReadBufferSize) {}


  ConnPtr inner;
  Executor ex;
  NetExecutor net;
  const bool client;
  bool in_call = false;  // inside DoRead/DoWrite/DoShutdown: completions must be posted

  // Read side.
  wf::FrameReader reader;
  pool::Buffer rbuf;
  std::size_t rbegin = 0, rend = 0;
  IoHandler read_h;
  BufferArray<asio::mutable_buffer> read_bufs;
  bool reading_inner = false;
  bool direct = false;  // the read in flight goes into the caller's first buffer
  bool inner_eof = false;
  ErrorCode inner_read_error;
  ErrorCode read_end;  // sticky: eof after the peer's close frame, or a protocol error
  asio::cancellation_signal in_cancel;

  // Write side: the caller's write, a shutdown, and control frames the read side owes.
  IoHandler write_h;
  BufferArray<asio::const_buffer> write_bufs;
  std::size_t write_total = 0;
  std::size_t write_done = 0;  // payload bytes of the call framed so far
  ShutdownHandler shutdown_h;
  bool writing_inner = false;
  ErrorCode write_error;   // sticky: the connection below failed
  ErrorCode data_refused;  // a protocol error closed this side: no more data
  bool message_open = false;  // a message was cut short by a cancelled write
  pool::Buffer wbuf;           // taken at the first write that needs it
  std::size_t wpos = 0, wend = 0;  // frame bytes owed to the wire
  // The inner write in flight, when its bytes are not in wbuf: a gathered server frame
  // or a control frame. A partial write copies the rest into wbuf.
  std::array<asio::const_buffer, kMaxBuffers + 1> gather{};
  std::size_t gather_count = 0;
  std::array<std::uint8_t, wf::kMaxHeaderSize> header{};
  std::array<std::uint8_t, kControlFrameMax> control{};
  bool pong_pending = false;
  wf::Control pong;
  bool close_pending = false;
  bool close_sent = false;
  std::uint16_t close_code = wf::kCloseNormal;
  bool close_write_after_flush = false;
  bool inner_shutdown_started = false;
  asio::cancellation_signal out_cancel;
  MaskKeys keys;
};

using StatePtr = std::shared_ptr<State>;

using layer_handlers::Adopt;
using layer_handlers::Complete;
using layer_handlers::ForwardCancel;

// ------------------------------------------------------------------ writing

void PumpOut(const StatePtr& sp);

void OnWriteFailed(const StatePtr& sp, ErrorCode ec) {
  State& s = *sp;
  if (s.write_h) Complete(s, s.write_h, ec, s.write_done);
  if (s.shutdown_h) Complete(s, s.shutdown_h, ec);
}

void OnInnerWritten(const StatePtr& sp, ErrorCode ec, std::size_t n) {
  State& s = *sp;
  s.writing_inner = false;
  if (s.gather_count > 0) {
    // Whatever of the frame did not leave is owed: keep it so the stream stays whole.
    std::size_t skip = n, owed = 0;
    for (std::size_t i = 0; i < s.gather_count; ++i) {
      const auto& b = s.gather[i];
      const std::size_t from = std::min(skip, b.size());
      skip -= from;
      if (from == b.size()) continue;
      if (s.wbuf.size() == 0) s.wbuf = pool::Buffer(kWriteBufferSize);
      std::memcpy(s.wbuf.data() + owed, static_cast<const std::uint8_t*>(b.data()) + from, b.size() - from);
      owed += b.size() - from;
    }
    s.gather_count = 0;
    s.wpos = 0;
    s.wend = owed;
  } else {
    s.wpos += n;
  }
  if (s.wpos == s.wend) s.wpos = s.wend = 0;
  if (ec) {
    if (ec != asio::error::operation_aborted) s.write_error = ec;
    return OnWriteFailed(sp, ec);
  }
  PumpOut(sp);
}

template <class Buffers>
void WriteInner(const StatePtr& sp, const Buffers& bufs) {
  State& s = *sp;
  s.writing_inner = true;
  asio::async_write(*s.inner, bufs, asio::bind_cancellation_slot(s.out_cancel.slot(), [sp](ErrorCode ec, std::size_t n) {
                      OnInnerWritten(sp, ec, n);
                    }));
}

void WriteGathered(const StatePtr& sp) {
  State& s = *sp;
  WriteInner(sp, std::span<const asio::const_buffer>(s.gather.data(), s.gather_count));
}

void SendControl(const StatePtr& sp, wf::Opcode op, std::span<const std::uint8_t> payload) {
  State& s = *sp;
  wf::Header h;
  h.opcode = op;
  h.length = payload.size();
  h.masked = s.client;
  if (h.masked) h.key = s.keys.Next();
  const std::size_t hn = wf::EncodeHeader(h, std::span<std::uint8_t, wf::kMaxHeaderSize>(s.control.data(), wf::kMaxHeaderSize));
  if (h.masked) {
    wf::MaskCopy(s.control.data() + hn, payload.data(), payload.size(), h.key, 0);
  } else if (!payload.empty()) {
    std::memcpy(s.control.data() + hn, payload.data(), payload.size());
  }
  s.gather[0] = asio::buffer(s.control.data(), hn + payload.size());
  s.gather_count = 1;
  WriteGathered(sp);
}

// Frames the next piece of the caller's write: one message per call, cut into frames.
void SendData(const StatePtr& sp) {
  State& s = *sp;
  const std::size_t n = std::min(kWebSocketMaxWriteFrame, s.write_total - s.write_done);
  wf::Header h;
  h.opcode = s.message_open ? wf::Opcode::kContinuation : wf::Opcode::kBinary;
  h.fin = s.write_done + n == s.write_total;
  h.length = n;
  h.masked = s.client;
  s.message_open = !h.fin;

  // The payload's pieces within the caller's buffers.
  std::array<asio::const_buffer, kMaxBuffers> pieces;
  std::size_t npieces = 0, skip = s.write_done, want = n;
  for (const auto& b : s.write_bufs) {
    if (want == 0) break;
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    const std::size_t take = std::min(b.size() - skip, want);
    pieces[npieces++] = asio::const_buffer(static_cast<const std::uint8_t*>(b.data()) + skip, take);
    skip = 0;
    want -= take;
  }
  s.write_done += n;

  if (h.masked) {
    // A client frame is masked into wbuf: header and payload leave in one write.
    h.key = s.keys.Next();
    if (s.wbuf.size() == 0) s.wbuf = pool::Buffer(kWriteBufferSize);
    std::size_t at = wf::EncodeHeader(h, std::span<std::uint8_t, wf::kMaxHeaderSize>(s.wbuf.data(), wf::kMaxHeaderSize));
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < npieces; ++i) {
      wf::MaskCopy(s.wbuf.data() + at, static_cast<const std::uint8_t*>(pieces[i].data()), pieces[i].size(), h.key, offset);
      at += pieces[i].size();
      offset += pieces[i].size();
    }
    s.wpos = 0;
    s.wend = at;
    WriteInner(sp, asio::buffer(s.wbuf.data(), s.wend));
    return;
  }
  // A server frame is sent from the caller's memory, its header gathered in front.
  const std::size_t hn = wf::EncodeHeader(h, s.header);
  s.gather[0] = asio::buffer(s.header.data(), hn);
  for (std::size_t i = 0; i < npieces; ++i) s.gather[1 + i] = pieces[i];
  s.gather_count = 1 + npieces;
  WriteGathered(sp);
}

// Everything written has left: the caller's write completes, then an ended side is
// handed on to the connection below.
void OnFlushed(const StatePtr& sp) {
  State& s = *sp;
  if (s.write_h) Complete(s, s.write_h, ErrorCode{}, s.write_total);
  // The handler above may have written again: end only when everything has left.
  if (s.writing_inner || s.wend > 0 || !s.close_sent) return;
  if (s.close_write_after_flush) {
    s.close_write_after_flush = false;
    s.inner->CloseWrite();
  }
  if (s.shutdown_h && !s.inner_shutdown_started) {
    s.inner_shutdown_started = true;
    s.inner->async_shutdown(asio::bind_cancellation_slot(s.out_cancel.slot(), [sp](ErrorCode ec) {
      if (sp->shutdown_h) Complete(*sp, sp->shutdown_h, ec);
    }));
  }
}

// Sends one thing at a time, in order: bytes owed from a cut-off frame, a pong, the
// caller's data, the close frame.
void PumpOut(const StatePtr& sp) {
  State& s = *sp;
  if (s.writing_inner) return;
  if (s.write_error) return OnWriteFailed(sp, s.write_error);
  if (s.wend > s.wpos) return WriteInner(sp, asio::buffer(s.wbuf.data() + s.wpos, s.wend - s.wpos));
  if (s.pong_pending && !s.close_sent) {
    s.pong_pending = false;
    return SendControl(sp, wf::Opcode::kPong, s.pong.bytes());
  }
  if (s.write_h && s.write_done < s.write_total) {
    if (s.data_refused) return Complete(s, s.write_h, s.data_refused, s.write_done);
    return SendData(sp);
  }
  if (s.close_pending && !s.close_sent) {
    s.close_sent = true;
    const std::uint8_t status[2] = {static_cast<std::uint8_t>(s.close_code >> 8),
                                    static_cast<std::uint8_t>(s.close_code)};
    return SendControl(sp, wf::Opcode::kClose, status);
  }
  OnFlushed(sp);
}

void QueueClose(const StatePtr& sp, std::uint16_t code) {
  State& s = *sp;
  if (s.close_pending) return;
  s.close_pending = true;
  s.close_code = code;
  PumpOut(sp);
}

// ------------------------------------------------------------------ reading

void FillIn(const StatePtr& sp);

void OnProtocolError(const StatePtr& sp, const Error& e) {
  State& s = *sp;
  s.read_end = e.code();
  // Tell the peer why, and send no data after that.
  s.data_refused = s.read_end;
  s.close_write_after_flush = true;
  QueueClose(sp, s.read_end == WebSocketErrc::kFrameTooLarge ? wf::kCloseTooBig : wf::kCloseProtocolError);
}

void ReadStep(const StatePtr& sp) {
  State& s = *sp;
  if (!s.read_h) return;
  std::size_t total = 0;
  auto* bufs = s.read_bufs.begin();
  std::size_t bi = 0, bo = 0;  // the caller's buffer and the offset in it
  wf::Control control;
  while (!s.read_end && bi < s.read_bufs.count()) {
    auto in = std::span<const std::uint8_t>(s.rbuf.data() + s.rbegin, s.rend - s.rbegin);
    auto out = std::span<std::uint8_t>(static_cast<std::uint8_t*>(bufs[bi].data()) + bo, bufs[bi].size() - bo);
    auto step = s.reader.Next(in, out, control);
    if (!step) {
      OnProtocolError(sp, step.error());
      break;
    }
    s.rbegin += step->consumed;
    if (step->kind == wf::FrameReader::Step::kNeedMore) break;
    if (step->kind == wf::FrameReader::Step::kData) {
      total += step->produced;
      bo += step->produced;
      if (bo == bufs[bi].size()) ++bi, bo = 0;
    } else if (step->kind == wf::FrameReader::Step::kControl) {
      if (control.opcode == wf::Opcode::kClose) {
        s.read_end = asio::error::eof;  // the peer's side has ended; bytes after it mean nothing
      } else if (control.opcode == wf::Opcode::kPing && !s.close_pending) {
        s.pong = control;  // only the latest ping needs its answer
        s.pong_pending = true;
        PumpOut(sp);
      }
    }
  }
  if (s.rbegin == s.rend) s.rbegin = s.rend = 0;
  if (total > 0) return Complete(s, s.read_h, ErrorCode{}, total);
  if (s.read_end) return Complete(s, s.read_h, s.read_end, std::size_t{0});
  if (s.inner_read_error) return Complete(s, s.read_h, s.inner_read_error, std::size_t{0});
  if (s.inner_eof) {
    // A stream that stops inside a frame was cut; one that stops between frames
    // ended, even without a close frame (several peers just close the socket).
    const bool clean = s.reader.AtFrameBoundary() && s.rbegin == s.rend;
    s.read_end = clean ? ErrorCode(asio::error::eof) : make_error_code(WebSocketErrc::kTruncated);
    return Complete(s, s.read_h, s.read_end, std::size_t{0});
  }
  FillIn(sp);
}

void OnInnerRead(const StatePtr& sp, ErrorCode ec, std::size_t n) {
  State& s = *sp;
  s.reading_inner = false;
  const bool direct = s.direct;
  s.direct = false;
  if (!direct) {
    s.rend += n;
  } else if (n > 0) {
    auto first = s.read_bufs.begin()[0];
    s.reader.TakePayloadInPlace(std::span<std::uint8_t>(static_cast<std::uint8_t*>(first.data()), n));
  }
  if (ec == asio::error::eof) {
    s.inner_eof = true;
  } else if (ec && ec != asio::error::operation_aborted) {
    s.inner_read_error = ec;
  }
  if (!s.read_h) return;
  if (direct && n > 0) return Complete(s, s.read_h, ErrorCode{}, n);  // payload landed in place
  // A read cancelled by the caller or a deadline keeps what arrived for the next one.
  if (ec == asio::error::operation_aborted) return Complete(s, s.read_h, ec, std::size_t{0});
  ReadStep(sp);
}

void FillIn(const StatePtr& sp) {
  State& s = *sp;
  if (s.reading_inner) return;
  auto first = s.read_bufs.begin()[0];
  const std::uint64_t left = s.reader.PayloadLeft();
  if (s.rbegin == s.rend && left >= kDirectReadMin && first.size() >= kDirectReadMin) {
    // Only payload is due and the caller's buffer is large: read straight into it.
    s.direct = true;
    s.reading_inner = true;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, first.size()));
    s.inner->async_read_some(asio::buffer(first.data(), n),
                             asio::bind_cancellation_slot(s.in_cancel.slot(), [sp](ErrorCode ec, std::size_t got) {
                               OnInnerRead(sp, ec, got);
                             }));
    return;
  }
  if (s.rbuf.size() - s.rend < wf::kMaxHeaderSize + wf::kMaxControlPayload) {
    std::memmove(s.rbuf.data(), s.rbuf.data() + s.rbegin, s.rend - s.rbegin);
    s.rend -= s.rbegin;
    s.rbegin = 0;
  }
  s.reading_inner = true;
  s.inner->async_read_some(asio::buffer(s.rbuf.data() + s.rend, s.rbuf.size() - s.rend),
                           asio::bind_cancellation_slot(s.in_cancel.slot(), [sp](ErrorCode ec, std::size_t got) {
                             OnInnerRead(sp, ec, got);
                           }));
}

// ------------------------------------------------------------------ the Conn

class WebSocketConn final : public Conn {
 public:
  WebSocketConn(ConnPtr inner, bool client, std::span<const std::uint8_t> already_read)
      : state_(std::make_shared<State>(std::move(inner), client)) {
    State& s = *state_;
    if (already_read.size() > s.rbuf.size()) throw std::length_error("WebSocket: too many bytes after the handshake");
    std::memcpy(s.rbuf.data(), already_read.data(), already_read.size());
    s.rend = already_read.size();
  }
  // Pending inner operations hold the state; closing the next layer ends them rather
  // than leaving them parked.
  ~WebSocketConn() override { state_->inner->Close(); }

  executor_type get_executor() override { return state_->ex; }
  Addr LocalAddr() const override { return state_->inner->LocalAddr(); }
  Addr RemoteAddr() const override { return state_->inner->RemoteAddr(); }

 protected:
  void DoRead(MutableBuffers b, IoHandler h) override {
    State& s = *state_;
    s.read_bufs = BufferArray<asio::mutable_buffer>(b);
    Adopt(s.read_h, std::move(h));
    ForwardCancel(s.read_h, s.in_cancel);
    s.in_call = true;
    ReadStep(state_);
    s.in_call = false;
  }

  void DoWrite(ConstBuffers b, IoHandler h) override {
    State& s = *state_;
    s.write_bufs = BufferArray<asio::const_buffer>(b);
    s.write_total = std::min(s.write_bufs.TotalSize(), kWebSocketMaxWriteMessage);
    s.write_done = 0;
    Adopt(s.write_h, std::move(h));
    ForwardCancel(s.write_h, s.out_cancel);
    s.in_call = true;
    PumpOut(state_);
    s.in_call = false;
  }

  void DoClose() override { state_->inner->Close(); }

  void DoCloseWrite() override {
    State& s = *state_;
    s.close_write_after_flush = true;
    s.in_call = true;
    if (s.close_pending) {
      PumpOut(state_);  // the close frame is queued or out already; end the side below
    } else {
      QueueClose(state_, wf::kCloseNormal);
    }
    s.in_call = false;
  }

  void DoShutdown(ShutdownHandler h) override {
    State& s = *state_;
    Adopt(s.shutdown_h, std::move(h));
    ForwardCancel(s.shutdown_h, s.out_cancel);
    s.in_call = true;
    if (s.close_pending) {
      PumpOut(state_);  // the close frame is queued or out already; finish below it
    } else {
      QueueClose(state_, wf::kCloseNormal);
    }
    s.in_call = false;
  }

 private:
  StatePtr state_;
};

}  // namespace

ConnPtr NewWebSocketConn(ConnPtr inner, bool client, std::span<const std::uint8_t> already_read) {
  return std::make_unique<WebSocketConn>(std::move(inner), client, already_read);
}

}  // namespace brindlow::net
