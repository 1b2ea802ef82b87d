// The one connection type every layer implements: TCP, TLS, WebSocket, multiplexed
// streams, the in-memory pipe and the stream layers. It is a valid Asio async stream
// (async_read_some / async_write_some over a virtual core), so ssl::stream, Beast
// WebSocket and asio::async_read work on top of any layer.
//
// Notes for layer authors
// -----------------------
// * A layer is a decorator: it derives from Conn, owns the next layer (a ConnPtr) and
//   implements the protected virtual core. The public side (deadlines, close state,
//   cancellation, error mapping) is done once here, so a layer does not repeat it:
//     DoRead(bufs, h)   read into up to kMaxBuffers buffers; complete h(ec, n) once.
//     DoWrite(bufs, h)  write from up to kMaxBuffers buffers (one call, so a frame
//                       header and its payload leave together); complete h(ec, n).
//     DoClose()         release everything now and make pending operations complete
//                       with an error (any error: Conn reports it as closed). Close the
//                       next layer too. Called once, on the executor.
//     DoCloseWrite()    half-close without waiting: start sending the layer's end
//                       marker if it has one (TLS close_notify, WebSocket close, yamux
//                       FIN) and half-close the next layer after it (TCP FIN).
//     DoShutdown(h)     the same, completing h(ec) once the marker is sent and the next
//                       layer shut down gracefully. Reads stay possible. The default
//                       calls DoCloseWrite() and completes.
//     DoTryRead(bufs)   optional: what a read would give right now, returned as
//     DoTryWrite(bufs)  (ec, n), or would_block (the default) when it would have to
//                       wait. Nothing may be held back: bytes a DoTryWrite reports as
//                       taken are the layer's to deliver, bytes it did not take leave
//                       no trace (the encryption layer takes its key stream back).
// * The buffer spans passed to DoRead/DoWrite live only for the call: an implementation
//   that keeps the descriptors (parks the operation) copies them, e.g. into a
//   BufferArray. The bytes themselves stay valid until the handler runs.
// * Every handler given to the core carries a cancellation slot; an implementation must
//   complete the operation (with operation_aborted) when that slot is emitted. Deadlines,
//   the caller's own cancellation and timeouts all arrive through it. A decorator passes
//   the slot on by handing the handler (or one bound to it) to the next layer.
// * Completions never run inline inside DoRead/DoWrite (post or use Asio operations),
//   and run on the handler's associated executor.
// * Keep a parked handler in an empty IoHandler by swap or construction: Boost 1.81's
//   any_completion_handler move assignment recurses without end.
// * Every layer passes the conformance suite: one line in its test program
//   (tests/net/conn_conformance.h tells how).
// * Who closes what: each Conn owns the next layer and closes it from DoClose; the
//   owner of the outermost Conn calls Close() (or lets the destructor do it). A layer's
//   destructor calls Close() when DoClose has work beyond freeing members.
//
// Threads: a Conn lives on one executor (the network thread). Every member except
// Close() is called on it; Close() may be called from any thread and is dispatched
// there. At most one read and one write (or shutdown) are in flight at a time.
// Destroy a Conn on its executor with no operation pending (asserted in debug builds);
// in release builds the pending handlers still run safely with an error.
//
// Errors: after a local Close(), pending and later operations fail with bad_descriptor
// (kind kClosed); a passed deadline fails with timed_out (kind kTimeout); writes after
// CloseWrite()/shutdown fail with broken_pipe; the peer's end is eof.
//
// Deadlines: absolute steady-clock times per direction, as with Go's net.Conn: they
// apply to the operation in flight and to later ones until changed; Deadline{} means
// none. One timer per direction, armed when the deadline is set, not per operation.
#pragma once

#include <array>
#include <cassert>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <span>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/asio.h"

namespace brindlow::net {

// A network address as text, with the network it belongs to ("tcp", "udp", "pipe").
struct Addr {
  std::string network;
  std::string address;  // "127.0.0.1:7000", "[::1]:7000"
  bool operator==(const Addr&) const = default;
};

// Most buffers one read or write call takes; a longer sequence is cut (the operation
// then transfers less, as write_some may).
inline constexpr std::size_t kMaxBuffers = 16;

// Up to kMaxBuffers buffer descriptors held by value; itself a buffer sequence, so an
// implementation can keep it past the call or hand it to an Asio operation.
template <class B>
class BufferArray {
 public:
  BufferArray() = default;
  explicit BufferArray(std::span<const B> bufs) {
    for (const B& b : bufs) push_back(b);
  }
  // Keeps non-empty buffers only, up to kMaxBuffers.
  void push_back(const B& b) {
    if (b.size() != 0 && n_ < kMaxBuffers) a_[n_++] = b;
  }
  const B* begin() const { return a_.data(); }
  const B* end() const { return a_.data() + n_; }
  std::size_t count() const { return n_; }
  std::span<const B> span() const { return {a_.data(), n_}; }
  std::size_t TotalSize() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < n_; ++i) total += a_[i].size();
    return total;
  }

 private:
  std::array<B, kMaxBuffers> a_{};
  std::size_t n_ = 0;
};

using ConstBuffers = std::span<const asio::const_buffer>;
using MutableBuffers = std::span<const asio::mutable_buffer>;
using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
using ShutdownHandler = asio::any_completion_handler<void(ErrorCode)>;
using Deadline = std::chrono::steady_clock::time_point;  // Deadline{} = none
// The network thread's executor, concrete (see ConnOp).
using NetExecutor = asio::io_context::executor_type;

class Conn;

namespace detail {

enum Direction { kRead = 0, kWrite = 1 };

struct DeadlineTimer;  // conn.cpp

// Memory for the operation in flight in one direction: the type-erased handler and what
// the layer below allocates for it (a socket operation, the next layer's handler) come
// from here, so steady traffic does not touch the heap. Bigger or extra blocks fall back
// to the heap.
struct OpArena {
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kSlotSize = 512;
  void* Allocate(std::size_t bytes, std::size_t align);
  void Deallocate(void* p, std::size_t align);
  alignas(std::max_align_t) unsigned char mem[kSlots][kSlotSize];
  bool used[kSlots] = {};
};

struct ConnDirection {
  OpArena arena;
  asio::cancellation_signal signal;  // cancels the operation in flight
  std::unique_ptr<DeadlineTimer> timer;
  Deadline deadline{};
  bool pending = false;
  bool timed_out = false;
};

// State shared by a Conn and its operations in flight, so a completion that runs after
// the Conn is gone touches nothing freed.
struct ConnCore {
  ConnCore();
  ~ConnCore();
  ConnDirection dir[2];
  Conn* owner = nullptr;
  std::optional<NetExecutor> ex;  // learnt at the first operation
  bool closed = false;
  bool write_closed = false;
};

// Allocates from one direction's arena; keeps the core alive while memory is out.
template <class T>
class OpAllocator {
 public:
  using value_type = T;
  OpAllocator(std::shared_ptr<ConnCore> core, Direction d) noexcept : core_(std::move(core)), dir_(d) {}
  template <class U>
  OpAllocator(const OpAllocator<U>& o) noexcept : core_(o.core_), dir_(o.dir_) {}  // NOLINT
  T* allocate(std::size_t n) {
    return static_cast<T*>(core_->dir[dir_].arena.Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { core_->dir[dir_].arena.Deallocate(p, alignof(T)); }
  template <class U>
  bool operator==(const OpAllocator<U>& o) const noexcept {
    return core_ == o.core_ && dir_ == o.dir_;
  }
  template <class U>
  bool operator!=(const OpAllocator<U>& o) const noexcept {
    return !(*this == o);
  }

 private:
  template <class U>
  friend class OpAllocator;
  std::shared_ptr<ConnCore> core_;
  Direction dir_;
};

template <class E>
bool SameExecutor(const E& e, const NetExecutor& net) {
  if constexpr (std::is_same_v<E, NetExecutor>) {
    return e == net;
  } else if constexpr (requires { e.template target<NetExecutor>(); }) {
    const auto* t = e.template target<NetExecutor>();
    return t != nullptr && *t == net;
  } else {
    return false;
  }
}

// Wraps the caller's handler for the virtual core: maps errors (local close, deadline),
// gives the core's cancellation slot and memory. Its executor is the connection's
// concrete one: every operation below asks for it, and handing out the caller's
// type-erased any_io_executor would cost a heap allocation per operation (Boost converts
// it to any_completion_executor through a shared copy). The caller's handler still runs
// on its own executor: inline when that is the same io_context, dispatched otherwise.
template <class Handler>
class ConnOp {
 public:
  using cancellation_slot_type = asio::cancellation_slot;
  using allocator_type = OpAllocator<void>;
  using executor_type = NetExecutor;

  ConnOp(Handler h, std::shared_ptr<ConnCore> core, Direction d)
      : handler_(std::move(h)), core_(std::move(core)), dir_(d) {}

  cancellation_slot_type get_cancellation_slot() const noexcept { return core_->dir[dir_].signal.slot(); }
  allocator_type get_allocator() const noexcept { return allocator_type(core_, dir_); }
  executor_type get_executor() const noexcept { return *core_->ex; }
  const Handler& handler() const noexcept { return handler_; }

  template <class... Args>
  void operator()(ErrorCode ec, Args... args) {
    auto& d = core_->dir[dir_];
    d.pending = false;
    if (ec) {
      if (core_->closed) {
        ec = asio::error::bad_descriptor;
      } else if (d.timed_out && ec == asio::error::operation_aborted) {
        ec = asio::error::timed_out;
      }
    }
    d.timed_out = false;
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    auto keep = std::move(core_);  // released after the handler, which may destroy the Conn
    auto handler_ex = asio::get_associated_executor(handler_, *keep->ex);
    if (SameExecutor(handler_ex, *keep->ex)) {
      std::move(handler_)(ec, std::move(args)...);
    } else {
      asio::dispatch(handler_ex, asio::append(std::move(handler_), ec, std::move(args)...));
    }
  }

 private:
  Handler handler_;
  std::shared_ptr<ConnCore> core_;
  Direction dir_;
};

}  // namespace detail

class Conn {
 public:
  using executor_type = Executor;

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn();

  virtual executor_type get_executor() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // Reads into up to kMaxBuffers buffers of the sequence; completes with (ec, n).
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const BufferArray<asio::mutable_buffer>& bufs) {
          StartIo(detail::kRead, std::move(handler), bufs);
        },
        token, Collect<asio::mutable_buffer>(buffers));
  }

  // Writes from up to kMaxBuffers buffers of the sequence in one call to the layer.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const BufferArray<asio::const_buffer>& bufs) {
          StartIo(detail::kWrite, std::move(handler), bufs);
        },
        token, Collect<asio::const_buffer>(buffers));
  }

  // Graceful end of this side (see DoShutdown); counts as the write in flight and obeys
  // the write deadline. Completes with (ec); at once and without error when this side
  // has already ended (CloseWrite or an earlier shutdown).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [this](auto handler) {
          if (core_->closed) return Post(std::move(handler), ErrorCode(asio::error::bad_descriptor));
          if (core_->write_closed) return Post(std::move(handler), ErrorCode());  // already ended
          if (auto ec = Refuse(detail::kWrite)) return Post(std::move(handler), ec);
          core_->write_closed = true;
          DoShutdown(ShutdownHandler(Wrap(detail::kWrite, std::move(handler))));
        },
        token);
  }

  // Without waiting and without starting an operation: what the layer can give or take
  // right now, as (ec, n) the way an operation would complete, or would_block when the
  // caller has to start one. Saves the queued completion of an operation whose result
  // is already there (data in the socket, room in a buffer). A layer that cannot tell
  // says would_block. Only with no operation of that direction in flight.
  std::pair<ErrorCode, std::size_t> TryReadSome(MutableBuffers bufs) { return TryIo(detail::kRead, bufs); }
  std::pair<ErrorCode, std::size_t> TryWriteSome(ConstBuffers bufs) { return TryIo(detail::kWrite, bufs); }

  // Closes now; pending operations complete with a closed error. Idempotent; callable
  // from any thread (runs on the executor, inline when already there).
  void Close();
  // Half-close: the peer reads EOF after the data sent so far; reading goes on.
  void CloseWrite();
  bool IsClosed() const { return core_->closed; }

  void SetDeadline(Deadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(Deadline t) { SetDirectionDeadline(detail::kRead, t); }
  void SetWriteDeadline(Deadline t) { SetDirectionDeadline(detail::kWrite, t); }

 protected:
  Conn();

  virtual void DoRead(MutableBuffers bufs, IoHandler h) = 0;
  virtual void DoWrite(ConstBuffers bufs, IoHandler h) = 0;
  virtual void DoClose() = 0;
  virtual void DoCloseWrite() = 0;
  virtual void DoShutdown(ShutdownHandler h);
  // The non-waiting forms behind TryReadSome/TryWriteSome (buffers non-empty, the
  // connection open, no deadline passed, nothing in flight in that direction).
  virtual std::pair<ErrorCode, std::size_t> DoTryRead(MutableBuffers) { return {asio::error::would_block, 0}; }
  virtual std::pair<ErrorCode, std::size_t> DoTryWrite(ConstBuffers) { return {asio::error::would_block, 0}; }

 private:
  template <class B, class Seq>
  static BufferArray<B> Collect(const Seq& seq) {
    BufferArray<B> out;
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
      out.push_back(B(*it));
      if (out.count() == kMaxBuffers) break;
    }
    return out;
  }

  template <class Handler>
  auto Wrap(detail::Direction d, Handler handler) {
    if (!core_->ex) LearnExecutor();
    auto& dir = core_->dir[d];
    assert(!dir.pending && "one operation per direction at a time");
    dir.pending = true;
    dir.timed_out = false;
    // The caller's cancellation (a cancelled coroutine) reaches the layer through the
    // core's signal, which deadlines share.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([core = core_.get(), d](asio::cancellation_type type) {
        if (core->owner != nullptr) core->dir[d].signal.emit(type);  // the layer is gone otherwise
      });
    }
    return detail::ConnOp<Handler>(std::move(handler), core_, d);
  }

  template <class Handler, class B>
  void StartIo(detail::Direction d, Handler handler, const BufferArray<B>& bufs) {
    if (auto ec = Refuse(d)) return Post(std::move(handler), ec, std::size_t{0});
    if (bufs.count() == 0) return Post(std::move(handler), ErrorCode{}, std::size_t{0});
    if constexpr (std::is_same_v<B, asio::mutable_buffer>) {
      DoRead(bufs.span(), IoHandler(Wrap(d, std::move(handler))));
    } else {
      DoWrite(bufs.span(), IoHandler(Wrap(d, std::move(handler))));
    }
  }

  template <class B>
  std::pair<ErrorCode, std::size_t> TryIo(detail::Direction d, std::span<const B> bufs) {
    if (core_->dir[d].pending) return {asio::error::in_progress, 0};
    if (auto ec = Refuse(d)) return {ec, 0};
    const BufferArray<B> nonempty(bufs);
    if (nonempty.count() == 0) return {ErrorCode{}, 0};
    if constexpr (std::is_same_v<B, asio::mutable_buffer>) {
      return DoTryRead(nonempty.span());
    } else {
      return DoTryWrite(nonempty.span());
    }
  }

  template <class Handler, class... Args>
  void Post(Handler handler, Args... args) {
    asio::post(get_executor(), asio::append(std::move(handler), std::move(args)...));
  }

  // The error an operation fails with before it starts, if any.
  ErrorCode Refuse(detail::Direction d) const;
  void SetDirectionDeadline(detail::Direction d, Deadline t);
  void CloseNow();
  void LearnExecutor();

  std::shared_ptr<detail::ConnCore> core_;
};

using ConnPtr = std::unique_ptr<Conn>;

}  // namespace brindlow::net

