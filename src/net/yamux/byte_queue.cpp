/*
 * A FIFO of bytes over a ring of fixed-size chunks. Append fills the last chunk, Take copies out
 * of the first, and Peek followed by Consume reads without copying. Every chunk but the last is
 * full, which lets Peek find a position by plain division. PushChunk and PopChunk leave size_ to
 * their callers.
 */
#include "net/yamux/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace brindlow::net::yamux {

void ByteQueue::PushChunk() {
  if (chunks_ == ring_.size()) {
    std::vector<pool::Buffer> bigger(std::max<std::size_t>(4, ring_.size() * 2));
    // Unrolls the ring so that the oldest chunk lands in slot 0: with head_ at 3 of 4, the slots
    // are taken in the order 3, 0, 1, 2.
    for (std::size_t i = 0; i < chunks_; ++i) bigger[i] = std::move(Chunk(i));
    ring_ = std::move(bigger);
    head_ = 0;
  }
  Chunk(chunks_) = pool::Buffer(chunk_size_);
  ++chunks_;
  write_offset_ = 0;
}

void ByteQueue::PopChunk() {
  ring_[head_] = pool::Buffer();  // back to the pool
  head_ = (head_ + 1) % ring_.size();
  --chunks_;
  read_offset_ = 0;
}

void ByteQueue::Append(std::span<const unsigned char> data) {
  while (!data.empty()) {
    // write_offset_ is stale once the last chunk has been popped, so chunks_ == 0 is tested as
    // well.
    if (chunks_ == 0 || write_offset_ == chunk_size_) PushChunk();
    auto& tail = Chunk(chunks_ - 1);
    const std::size_t n = std::min(data.size(), chunk_size_ - write_offset_);
    std::memcpy(tail.data() + write_offset_, data.data(), n);
    write_offset_ += n;
    size_ += n;
    data = data.subspan(n);
  }
}

std::size_t ByteQueue::Take(std::span<unsigned char> out) {
  std::size_t taken = 0;
  while (taken < out.size() && size_ > 0) {
    // A lone chunk is also the tail, so its data ends where writing stopped.
    const std::size_t end = chunks_ == 1 ? write_offset_ : chunk_size_;
    const std::size_t n = std::min(out.size() - taken, end - read_offset_);
    std::memcpy(out.data() + taken, Chunk(0).data() + read_offset_, n);
    read_offset_ += n;
    size_ -= n;
    taken += n;
    if (read_offset_ == end) PopChunk();
  }
  if (size_ == 0 && chunks_ > 0) PopChunk();  // an emptied queue keeps no chunk
  return taken;
}

std::size_t ByteQueue::Peek(std::size_t offset, std::size_t max, asio::const_buffer* out, std::size_t cap,
                            std::size_t& count) {
  std::size_t covered = 0;
  // With 16384-byte chunks, read_offset_ 16000 and offset 1000 give 17000, which is chunk 1,
  // position 616.
  std::size_t pos = read_offset_ + offset;  // position counted from the first chunk's start
  std::size_t chunk = pos / chunk_size_;
  pos %= chunk_size_;
  while (covered < max && count < cap && chunk < chunks_) {
    const std::size_t end = chunk == chunks_ - 1 ? write_offset_ : chunk_size_;
    if (pos >= end) break;
    const std::size_t n = std::min(max - covered, end - pos);
    out[count++] = asio::const_buffer(Chunk(chunk).data() + pos, n);
    covered += n;
    pos = 0;
    ++chunk;
  }
  return covered;
}

void ByteQueue::Consume(std::size_t n) {
  // Asking for more than is queued empties the queue instead of wrapping size_ below zero.
  n = std::min(n, size_);
  while (n > 0) {
    const std::size_t end = chunks_ == 1 ? write_offset_ : chunk_size_;
    const std::size_t k = std::min(n, end - read_offset_);
    read_offset_ += k;
    size_ -= k;
    n -= k;
    if (read_offset_ == end) PopChunk();
  }
  if (size_ == 0 && chunks_ > 0) PopChunk();
}

void ByteQueue::Clear() {
  while (chunks_ > 0) PopChunk();
  size_ = 0;
  write_offset_ = 0;
}

}  // namespace brindlow::net::yamux
