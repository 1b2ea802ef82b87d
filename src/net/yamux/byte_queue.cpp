#include "net/yamux/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace brindlow::net::yamux {

void ByteQueue::PushChunk() {
  if (chunks_ == ring_.size()) {
    std::vector<pool::Buffer> bigger(std::max<std::size_t>(4, ring_.size() * 2));
    for (std::size_t i = 0; i < chunks_; ++i) bigger[i] = std::move(Chunk(i));
    ring_ = std::move(bigger);
    head_ = 0;
  }
  Chunk(chunks_) = pool::Buffer(kChunkSize);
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
    if (chunks_ == 0 || write_offset_ == kChunkSize) PushChunk();
    auto& tail = Chunk(chunks_ - 1);
    const std::size_t n = std::min(data.size(), kChunkSize - write_offset_);
    std::memcpy(tail.data() + write_offset_, data.data(), n);
    write_offset_ += n;
    size_ += n;
    data = data.subspan(n);
  }
}

std::size_t ByteQueue::Take(std::span<unsigned char> out) {
  std::size_t taken = 0;
  while (taken < out.size() && size_ > 0) {
    const std::size_t end = chunks_ == 1 ? write_offset_ : kChunkSize;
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

void ByteQueue::Clear() {
  while (chunks_ > 0) PopChunk();
  size_ = 0;
  write_offset_ = 0;
}

}  // namespace brindlow::net::yamux
