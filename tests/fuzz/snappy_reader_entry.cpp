#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_entries.h"
#include "net/layer/compress_conn.h"
#include "net/layer/snappy_frame.h"
#include "net/pipe.h"

namespace brindlow::fuzz {

namespace {

namespace sf = net::snappy_frame;
using Bytes = std::vector<unsigned char>;

struct StreamRead {
  Bytes data;
  ErrorCode ec;
};

// Reads the input as a wire stream through the compression layer, fed in uneven
// writes and read back in uneven reads, so its buffering meets every split.
StreamRead ReadThroughLayer(std::span<const unsigned char> wire) {
  asio::io_context io;
  auto [near, far] = net::Pipe(io.get_executor(), 1000);
  auto reader = net::CompressStreamUnpooled(std::move(near));
  StreamRead out;
  asio::co_spawn(io, [&, far = far.get()]() -> Awaitable<void> {
    std::size_t off = 0, step = 1;
    while (off < wire.size()) {
      const std::size_t n = std::min(step, wire.size() - off);
      auto [ec, k] = co_await asio::async_write(*far, asio::buffer(wire.data() + off, n), kUseTuple);
      if (ec) break;
      off += n;
      step = step * 5 % 7919 + 1;
    }
    far->CloseWrite();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    Bytes buf(70000);
    std::size_t want = 1;
    for (;;) {
      auto [ec, n] = co_await reader->async_read_some(asio::buffer(buf.data(), want), kUseTuple);
      out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) {
        out.ec = ec;
        // A stream refused early leaves the writer waiting on a full pipe: closing
        // the reader ends that write too, so the run finishes.
        reader->Close();
        co_return;
      }
      want = want * 3 % buf.size() + 1;
    }
  }, asio::detached);
  io.run();
  return out;
}

}  // namespace

void FuzzSnappyReader(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> input(data, size);

  // The stream layer and the whole-buffer decoder must agree on every input.
  auto whole = sf::DecodeAll(input);
  auto streamed = ReadThroughLayer(input);
  if (whole.ok()) {
    if (streamed.ec != asio::error::eof || streamed.data != *whole) __builtin_trap();
  } else {
    if (!streamed.ec || streamed.ec == asio::error::eof) __builtin_trap();
    if (streamed.ec.message() != whole.error().text()) __builtin_trap();
  }

  // And the input as data: encoded one piece at a time, it must decode to itself.
  Bytes wire, out(sf::MaxEncodedChunkSize());
  bool first = true;
  for (std::size_t off = 0; off < size;) {
    auto piece = input.subspan(off, std::min(size - off, sf::kMaxBlockSize));
    auto c = sf::EncodeChunk(piece, first, out);
    first = false;
    wire.insert(wire.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.size));
    if (!c.compressed) wire.insert(wire.end(), piece.begin(), piece.end());
    off += piece.size();
  }
  auto back = sf::DecodeAll(wire);
  if (!back.ok() || *back != Bytes(input.begin(), input.end())) __builtin_trap();
}

}  // namespace brindlow::fuzz
