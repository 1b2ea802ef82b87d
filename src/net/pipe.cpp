#include "net/pipe.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <boost/asio/error.hpp>

#include <boost/asio/bind_allocator.hpp>

namespace brindlow::net {

namespace {

// A parked operation's handler. It already resumes its caller on the right executor
// (Conn's wrapper does), so completing it is a post to the pipe's executor, using the
// operation's own memory.
struct W {
  IoHandler h;
  NetExecutor ex;
};

struct PendingRead {
  BufferArray<asio::mutable_buffer> bufs;
  W w;
};
struct PendingWrite {
  BufferArray<asio::const_buffer> bufs;
  W w;
};

// Bytes in flight in one direction: a fixed ring, allocated once.
class Ring {
 public:
  explicit Ring(std::size_t capacity) : buf_(new unsigned char[capacity]), cap_(capacity) {}
  std::size_t size() const { return size_; }
  std::size_t space() const { return cap_ - size_; }

  // Copies as much of bufs as fits; returns the bytes taken.
  std::size_t Push(const BufferArray<asio::const_buffer>& bufs) {
    std::size_t total = 0;
    for (const auto& b : bufs) {
      auto* p = static_cast<const unsigned char*>(b.data());
      std::size_t left = std::min(b.size(), space());
      total += left;
      while (left > 0) {
        const std::size_t tail = (head_ + size_) % cap_;
        const std::size_t n = std::min(left, cap_ - tail);
        std::memcpy(buf_.get() + tail, p, n);
        p += n;
        left -= n;
        size_ += n;
      }
      if (space() == 0) break;
    }
    return total;
  }

  // Copies out as much as bufs hold; returns the bytes given.
  std::size_t Pop(const BufferArray<asio::mutable_buffer>& bufs) {
    std::size_t total = 0;
    for (const auto& b : bufs) {
      auto* p = static_cast<unsigned char*>(b.data());
      std::size_t left = std::min(b.size(), size_);
      total += left;
      while (left > 0) {
        const std::size_t n = std::min(left, cap_ - head_);
        std::memcpy(p, buf_.get() + head_, n);
        p += n;
        left -= n;
        head_ = (head_ + n) % cap_;
        size_ -= n;
      }
      if (size_ == 0) break;
    }
    if (size_ == 0) head_ = 0;
    return total;
  }

 private:
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t cap_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// One direction of the pipe.
struct Direction {
  explicit Direction(std::size_t capacity) : ring(capacity) {}
  Ring ring;
  std::optional<PendingRead> reader;
  std::optional<PendingWrite> writer;
  bool writer_closed = false;  // the sending end is closed
  bool reader_closed = false;  // the receiving end is closed
};

struct Shared {
  Shared(Executor e, std::size_t capacity)
      : ex(std::move(e)), net(*ex.target<NetExecutor>()), dir{Direction(capacity), Direction(capacity)} {}
  Executor ex;
  NetExecutor net;
  Direction dir[2];  // dir[i]: data written by end i
};

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~PipeEnd() override { DoClose(); }

  executor_type get_executor() override { return s_->ex; }
  Addr LocalAddr() const override { return {"pipe", side_ == 0 ? "pipe-a" : "pipe-b"}; }
  Addr RemoteAddr() const override { return {"pipe", side_ == 0 ? "pipe-b" : "pipe-a"}; }

 protected:
  void DoClose() override {
    if (closed_) return;
    closed_ = true;
    Direction& out = s_->dir[side_];
    Direction& in = s_->dir[1 - side_];
    out.writer_closed = true;
    in.reader_closed = true;
    if (in.reader) Finish(std::move(in.reader->w), asio::error::operation_aborted, 0), in.reader.reset();
    if (out.writer) Finish(std::move(out.writer->w), asio::error::operation_aborted, 0), out.writer.reset();
    Progress(out);  // the peer's pending read sees EOF once the data runs out
    Progress(in);   // the peer's pending write sees the broken pipe
  }

  void DoCloseWrite() override {
    Direction& out = s_->dir[side_];
    out.writer_closed = true;
    if (out.writer) Finish(std::move(out.writer->w), asio::error::broken_pipe, 0), out.writer.reset();
    Progress(out);
  }

  void DoRead(MutableBuffers b, IoHandler h) override {
    Direction& in = s_->dir[1 - side_];
    auto slot = asio::get_associated_cancellation_slot(h);
    in.reader.emplace(PendingRead{BufferArray<asio::mutable_buffer>(b), W{std::move(h), s_->net}});
    Watch(slot, 1 - side_, &Direction::reader);
    Progress(in);
  }

  void DoWrite(ConstBuffers b, IoHandler h) override {
    Direction& out = s_->dir[side_];
    auto slot = asio::get_associated_cancellation_slot(h);
    out.writer.emplace(PendingWrite{BufferArray<asio::const_buffer>(b), W{std::move(h), s_->net}});
    Watch(slot, side_, &Direction::writer);
    Progress(out);
  }

 private:
  static void Finish(W w, ErrorCode ec, std::size_t n) {
    auto alloc = asio::get_associated_allocator(w.h);
    asio::post(w.ex, asio::bind_allocator(alloc, [h = std::move(w.h), ec, n]() mutable { std::move(h)(ec, n); }));
  }

  // Cancelling a parked operation completes it with operation_aborted.
  template <class P>
  void Watch(asio::cancellation_slot& slot, int d, std::optional<P> Direction::*member) {
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr<Shared>(s_), d, member](asio::cancellation_type) {
      auto s = weak.lock();
      if (!s) return;
      auto& pending = s->dir[d].*member;
      if (!pending) return;
      Finish(std::move(pending->w), asio::error::operation_aborted, 0);
      pending.reset();
    });
  }

  // Moves bytes from a parked writer into the ring and from the ring to a parked reader.
  static void Progress(Direction& d) {
    for (;;) {
      bool moved = false;
      if (d.writer) {
        if (d.reader_closed) {
          Finish(std::move(d.writer->w), asio::error::broken_pipe, 0);
          d.writer.reset();
        } else if (d.ring.space() > 0) {
          const std::size_t n = d.ring.Push(d.writer->bufs);
          Finish(std::move(d.writer->w), {}, n);
          d.writer.reset();
          moved = true;
        }
      }
      if (d.reader) {
        if (d.ring.size() > 0) {
          const std::size_t n = d.ring.Pop(d.reader->bufs);
          Finish(std::move(d.reader->w), {}, n);
          d.reader.reset();
          moved = true;
        } else if (d.writer_closed) {
          Finish(std::move(d.reader->w), asio::error::eof, 0);
          d.reader.reset();
        }
      }
      if (!moved || (!d.writer && !d.reader)) return;
    }
  }

  std::shared_ptr<Shared> s_;
  int side_;
  bool closed_ = false;
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe(const Executor& ex, std::size_t capacity) {
  if (ex.target<NetExecutor>() == nullptr) throw std::logic_error("Pipe: the executor is not an io_context's");
  auto s = std::make_shared<Shared>(ex, std::max<std::size_t>(capacity, 1));
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace brindlow::net
