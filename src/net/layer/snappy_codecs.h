// The buffers of a Snappy framing reader and writer, and their process-wide pools
// (a reader holds about 140 KiB, a writer about 75 KiB, so long-lived tunnels
// reuse them rather than allocate per connection).
#pragma once

#include <memory>
#include <vector>

namespace brindlow::net::snappy_frame {

struct ReaderBuffers {
  ReaderBuffers();
  void Reset();
  std::vector<unsigned char> decoded;  // one decoded chunk, handed out across reads
  std::size_t dpos = 0, dend = 0;
  std::vector<unsigned char> encoded;  // read-ahead of the wire, at least one whole chunk
  std::size_t epos = 0, eend = 0;
  std::size_t skip = 0;  // bytes of a skippable chunk still to drop
  bool seen_identifier = false;
};

struct WriterBuffers {
  WriterBuffers();
  void Reset();
  std::vector<unsigned char> encoded;  // one encoded chunk with headers
  std::vector<unsigned char> scratch;  // a piece gathered from several buffers (made on first need)
  bool wrote_identifier = false;
};

std::unique_ptr<ReaderBuffers> TakeReader();
void PutReader(std::unique_ptr<ReaderBuffers> r);
std::unique_ptr<WriterBuffers> TakeWriter();
void PutWriter(std::unique_ptr<WriterBuffers> w);

}  // namespace brindlow::net::snappy_frame
