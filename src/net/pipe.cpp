#include "net/pipe.h"

#include <cstring>
#include <deque>
#include <optional>

#include <boost/asio/error.hpp>

#include "base/waiter.h"

namespace brindlow::net {

namespace {

using Handler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
using W = detail::Waiter<void(ErrorCode, std::size_t)>;

struct PendingRead {
  asio::mutable_buffer buf;
  W w;
};
struct PendingWrite {
  asio::const_buffer buf;
  W w;
};

// One direction of the pipe.
struct Direction {
  std::deque<unsigned char> data;
  std::optional<PendingRead> reader;
  std::optional<PendingWrite> writer;
  bool writer_closed = false;  // the sending end is closed
  bool reader_closed = false;  // the receiving end is closed
};

struct Shared {
  Executor ex;
  std::size_t capacity;
  Direction dir[2];  // dir[i]: data written by end i
};

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~PipeEnd() override { Close(); }

  executor_type get_executor() override { return s_->ex; }
  Addr LocalAddr() const override { return {"pipe", side_ == 0 ? "pipe-a" : "pipe-b"}; }
  Addr RemoteAddr() const override { return {"pipe", side_ == 0 ? "pipe-b" : "pipe-a"}; }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    Direction& out = s_->dir[side_];
    Direction& in = s_->dir[1 - side_];
    out.writer_closed = true;
    in.reader_closed = true;
    if (in.reader) Finish(std::move(in.reader->w), asio::error::operation_aborted, 0), in.reader.reset();
    if (out.writer) Finish(std::move(out.writer->w), asio::error::operation_aborted, 0), out.writer.reset();
    Progress(*s_, out);  // the peer's pending read sees EOF once the data runs out
    Progress(*s_, in);   // the peer's pending write sees the broken pipe
  }

 protected:
  void DoRead(asio::mutable_buffer b, ReadHandler h) override {
    auto ex = s_->ex;  // completions are posted to the pipe's executor, then dispatched to the handler's
    Direction& in = s_->dir[1 - side_];
    if (closed_) return Finish(W{0, std::move(h), {}, ex}, asio::error::bad_descriptor, 0);
    auto slot = asio::get_associated_cancellation_slot(h);
    in.reader = PendingRead{b, W{0, std::move(h), slot, ex}};
    Watch(slot, &Direction::reader);
    Progress(*s_, in);
  }

  void DoWrite(asio::const_buffer b, WriteHandler h) override {
    auto ex = s_->ex;  // completions are posted to the pipe's executor, then dispatched to the handler's
    Direction& out = s_->dir[side_];
    if (closed_) return Finish(W{0, std::move(h), {}, ex}, asio::error::bad_descriptor, 0);
    auto slot = asio::get_associated_cancellation_slot(h);
    out.writer = PendingWrite{b, W{0, std::move(h), slot, ex}};
    Watch(slot, &Direction::writer);
    Progress(*s_, out);
  }

 private:
  static void Finish(W w, ErrorCode ec, std::size_t n) { detail::CompleteWaiter(std::move(w), ec, n); }

  // Cancelling a parked operation completes it with operation_aborted.
  template <class P>
  void Watch(asio::cancellation_slot& slot, std::optional<P> Direction::*member) {
    if (!slot.is_connected()) return;
    const int d = std::is_same_v<P, PendingRead> ? 1 - side_ : side_;
    slot.assign([weak = std::weak_ptr<Shared>(s_), d, member](asio::cancellation_type) {
      auto s = weak.lock();
      if (!s) return;
      auto& pending = s->dir[d].*member;
      if (!pending) return;
      Finish(std::move(pending->w), asio::error::operation_aborted, 0);
      pending.reset();
    });
  }

  // Moves bytes from a parked writer into the buffer and from the buffer to a parked reader.
  static void Progress(Shared& s, Direction& d) {
    if (d.writer) {
      if (d.reader_closed) {
        Finish(std::move(d.writer->w), asio::error::broken_pipe, 0);
        d.writer.reset();
      } else if (d.data.size() < s.capacity) {
        auto n = std::min(d.writer->buf.size(), s.capacity - d.data.size());
        auto* p = static_cast<const unsigned char*>(d.writer->buf.data());
        d.data.insert(d.data.end(), p, p + n);
        Finish(std::move(d.writer->w), {}, n);
        d.writer.reset();
      }
    }
    if (d.reader) {
      if (!d.data.empty()) {
        auto n = std::min(d.reader->buf.size(), d.data.size());
        std::copy_n(d.data.begin(), n, static_cast<unsigned char*>(d.reader->buf.data()));
        d.data.erase(d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(n));
        Finish(std::move(d.reader->w), {}, n);
        d.reader.reset();
        if (d.writer) Progress(s, d);
      } else if (d.writer_closed) {
        Finish(std::move(d.reader->w), asio::error::eof, 0);
        d.reader.reset();
      }
    }
  }

  std::shared_ptr<Shared> s_;
  int side_;
  bool closed_ = false;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe(const Executor& ex, std::size_t capacity) {
  auto s = std::make_shared<Shared>();
  s->ex = ex;
  s->capacity = capacity;
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace brindlow::net
