// The receive buffer of one stream: bytes in pooled 16 KiB chunks, taken only while
// data waits, so an idle stream holds no buffer at all. The session bounds what it
// holds by the stream's receive window.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/buffer_pool.h"

namespace brindlow::net::yamux {

class ByteQueue {
 public:
  static constexpr std::size_t kChunkSize = 16 * 1024;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Append(std::span<const unsigned char> data);
  // Moves up to out.size() bytes into out; returns how many.
  std::size_t Take(std::span<unsigned char> out);
  // Drops everything and gives the chunks back to the pool.
  void Clear();

 private:
  pool::Buffer& Chunk(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  void PushChunk();
  void PopChunk();

  std::vector<pool::Buffer> ring_;  // chunk ring; grows by doubling, never shrinks while in use
  std::size_t head_ = 0;            // first chunk in ring_
  std::size_t chunks_ = 0;          // chunks in use
  std::size_t read_offset_ = 0;     // into the first chunk
  std::size_t write_offset_ = 0;    // into the last chunk
  std::size_t size_ = 0;
};

}  // namespace brindlow::net::yamux
