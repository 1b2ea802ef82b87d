// A byte queue in pooled chunks (16 KiB unless told otherwise), taken only while
// data waits, so an idle stream holds no buffer at all. A stream receives into one
// (bounded by its receive window) and sends from another (bounded by its send buffer).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/asio.h"
#include "base/buffer_pool.h"

namespace brindlow::net::yamux {

class ByteQueue {
 public:
  explicit ByteQueue(std::size_t chunk_size = 16 * 1024) : chunk_size_(chunk_size) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Append(std::span<const unsigned char> data);
  // Moves up to out.size() bytes into out; returns how many.
  std::size_t Take(std::span<unsigned char> out);
  // Describes up to `max` bytes starting `offset` bytes in, as at most `cap` buffers
  // appended to out; returns how many bytes they cover. The bytes stay put (and the
  // descriptors valid) until Consume or Clear drops them; Append does not move them.
  std::size_t Peek(std::size_t offset, std::size_t max, asio::const_buffer* out, std::size_t cap,
                   std::size_t& count);
  // Drops n bytes from the front.
  void Consume(std::size_t n);
  // Drops everything and gives the chunks back to the pool.
  void Clear();

 private:
  pool::Buffer& Chunk(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  void PushChunk();
  void PopChunk();

  std::size_t chunk_size_;
  std::vector<pool::Buffer> ring_;  // chunk ring; grows by doubling, never shrinks while in use
  std::size_t head_ = 0;            // first chunk in ring_
  std::size_t chunks_ = 0;          // chunks in use
  std::size_t read_offset_ = 0;     // into the first chunk
  std::size_t write_offset_ = 0;    // into the last chunk
  std::size_t size_ = 0;
};

}  // namespace brindlow::net::yamux
