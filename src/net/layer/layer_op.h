// Plumbing shared by the stream layers. Each direction of a layer (read or write)
// has at most one operation in flight, so its state — the caller's handler and a
// few small memory blocks for the operations it starts on the next layer — lives in
// one object made with the layer. Relaying through a stack of layers therefore
// allocates nothing per chunk.
//
// The state is held by shared_ptr from both the layer and the handlers it gives to
// the next layer, so a layer destroyed while an operation is pending is safe: the
// operation completes later with operation_aborted.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <new>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "net/conn.h"

namespace brindlow::net::layer {

// A few fixed blocks, taken first-fit; larger or extra requests go to the heap.
class OpMemory {
 public:
  void* Allocate(std::size_t n) {
    if (n <= kBlockSize) {
      for (std::size_t i = 0; i < kBlocks; ++i) {
        if (!used_[i]) {
          used_[i] = true;
          return blocks_[i].bytes;
        }
      }
    }
    return ::operator new(n);
  }
  void Deallocate(void* p) {
    for (std::size_t i = 0; i < kBlocks; ++i) {
      if (p == blocks_[i].bytes) {
        used_[i] = false;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr std::size_t kBlocks = 4;
  static constexpr std::size_t kBlockSize = 512;
  struct alignas(std::max_align_t) Block {
    unsigned char bytes[kBlockSize];
  };
  std::array<Block, kBlocks> blocks_;
  std::array<bool, kBlocks> used_{};
};

// Allocator over an OpMemory; it keeps the memory alive while anything holds it.
template <class T>
class OpAllocator {
 public:
  using value_type = T;
  explicit OpAllocator(std::shared_ptr<OpMemory> m) noexcept : m_(std::move(m)) {}
  template <class U>
  OpAllocator(const OpAllocator<U>& o) noexcept : m_(o.m_) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(m_->Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { m_->Deallocate(p); }
  template <class U>
  bool operator==(const OpAllocator<U>& o) const noexcept {
    return m_ == o.m_;
  }

 private:
  template <class U>
  friend class OpAllocator;
  std::shared_ptr<OpMemory> m_;
};

// State of one direction of a layer. Layers derive their per-direction state from it.
struct OpState {
  OpMemory mem;
  IoHandler handler;          // the caller's; empty when no operation is pending
  Conn* next = nullptr;       // the next layer; null once the layer is destroyed
  Executor ex;

  bool Pending() const { return static_cast<bool>(handler); }
  // Takes the caller's handler. (Asio 1.81's move assignment of a type-erased handler
  // recurses without end, so the handler is swapped in.)
  void Begin(IoHandler h) { handler.swap(h); }
  // Completes the caller's operation (called from a completion of the next layer,
  // or from a posted function, never inside the initiating call).
  void Complete(ErrorCode ec, std::size_t n) {
    auto h = std::move(handler);
    handler = nullptr;
    std::move(h)(ec, n);
  }
};

// The first `limit` bytes of a buffer sequence.
template <class B>
BufferArray<B> Prefix(std::span<const B> bufs, std::size_t limit) {
  BufferArray<B> out;
  for (const B& b : bufs) {
    if (limit == 0) break;
    const std::size_t n = std::min(b.size(), limit);
    out.push_back(B(b.data(), n));
    limit -= n;
  }
  return out;
}

template <class State>
OpAllocator<void> AllocatorOf(const std::shared_ptr<State>& s) {
  return OpAllocator<void>(std::shared_ptr<OpMemory>(s, &s->mem));
}

// Handler for operations on the next layer: carries the direction's state, its
// memory and the caller's cancellation slot down the stack.
template <class State>
struct NextHandler {
  std::shared_ptr<State> s;
  void (*fn)(const std::shared_ptr<State>&, ErrorCode, std::size_t);

  using allocator_type = OpAllocator<void>;
  allocator_type get_allocator() const noexcept { return AllocatorOf(s); }
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return s->handler ? s->handler.get_cancellation_slot() : asio::cancellation_slot();
  }
  void operator()(ErrorCode ec, std::size_t n) {
    auto keep = std::move(s);
    if (keep->next == nullptr) {  // the layer is gone: nothing left to do but finish
      if (keep->Pending()) keep->Complete(ec ? ec : asio::error::operation_aborted, 0);
      return;
    }
    fn(keep, ec, n);
  }
};

template <class State>
NextHandler<State> Next(const std::shared_ptr<State>& s, void (*fn)(const std::shared_ptr<State>&, ErrorCode, std::size_t)) {
  return NextHandler<State>{s, fn};
}

// Completes the pending operation from the executor (for results known while the
// operation is being started, which must not complete inline).
template <class State>
void PostComplete(const std::shared_ptr<State>& s, ErrorCode ec, std::size_t n) {
  asio::post(s->ex, asio::bind_allocator(AllocatorOf(s), [s, ec, n] { s->Complete(ec, n); }));
}

}  // namespace brindlow::net::layer
