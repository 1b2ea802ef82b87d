#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_entries.h"
#include "net/pipe.h"
#include "net/yamux/session.h"

namespace brindlow::fuzz {

namespace {

using namespace net::yamux;

// How the application and the client behave, from the input's first byte.
struct Mode {
  bool accept;       // the application accepts streams
  bool echo;         // and writes back what it reads
  bool close_early;  // and closes each stream after its first read
  bool peer_reads;   // the client reads what the session writes while it sends
  bool peer_eof;     // the client half-closes when its bytes are out
  explicit Mode(std::uint8_t b)
      : accept(b & 1), echo(b & 2), close_early(b & 4), peer_reads(b & 8), peer_eof(b & 16) {}
};

// Serves one accepted stream as the mode says.
Awaitable<void> ServeStream(net::ConnPtr s, Mode mode) {
  std::array<unsigned char, 1500> buf;
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kUseTuple);
    if (n > 0 && mode.echo) {
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(buf.data(), n), kUseTuple);
      if (wec) break;
    }
    if (ec || mode.close_early) break;
  }
  s->Close();
}

// Every frame the session wrote must be one a peer can read: whole headers of a known
// version and type, and, since this server opens no streams, no SYN and no client id
// of ours (the client's ids are odd).
void CheckOutput(std::span<const std::uint8_t> out) {
  while (!out.empty()) {
    auto r = ParseFrame(out, 1u << 30);
    if (r.error) __builtin_trap();
    if (!r.complete) return;  // the connection closed in the middle of a write
    const Header& h = r.frame.header;
    if (h.Has(kFlagSYN) && h.type != FrameType::kPing) __builtin_trap();
    const bool session_frame = h.type == FrameType::kPing || h.type == FrameType::kGoAway;
    if (session_frame != (h.stream_id == 0)) __builtin_trap();
    if (!session_frame && h.stream_id % 2 == 0) __builtin_trap();
    out = out.subspan(r.frame.size());
  }
}

}  // namespace

void FuzzYamuxSession(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const Mode mode(data[0]);
  const std::span<const std::uint8_t> wire(data + 1, size - 1);

  asio::io_context io;
  // A small pipe, so that a client that does not read backs the session's writer up.
  auto [server_end, client_end] = net::Pipe(io.get_executor(), 2048);
  Config cfg;
  cfg.enable_keepalive = false;
  // Small bounds, so that inputs of a few hundred bytes reach them.
  cfg.accept_backlog = 4;
  cfg.max_refused_streams = 8;
  cfg.max_owed_frames = 8;
  cfg.max_closing_streams = 2;
  auto session = Session::Server(std::move(server_end), cfg);
  std::vector<std::uint8_t> out;
  // Expires once the client's bytes are out.
  asio::steady_timer sent(io, asio::steady_timer::time_point::max());

  asio::co_spawn(io, [&, peer = client_end.get()]() -> Awaitable<void> {
    // Uneven pieces, so that frames are split across reads.
    std::size_t off = 0, step = 1;
    while (off < wire.size()) {
      const std::size_t n = std::min(step, wire.size() - off);
      auto [ec, k] = co_await asio::async_write(*peer, asio::buffer(wire.data() + off, n), kUseTuple);
      if (ec) break;
      off += n;
      step = step * 7 % 1021 + 1;
    }
    sent.expires_at(asio::steady_timer::time_point::min());  // now, and for a wait that comes later
    if (mode.peer_eof) peer->CloseWrite();
  }, asio::detached);
  asio::co_spawn(io, [&, peer = client_end.get()]() -> Awaitable<void> {
    std::array<std::uint8_t, 4096> buf;
    if (!mode.peer_reads) {
      // Reads only once everything is out (or never, when the session stopped
      // reading): the run then settles with the session's writer backed up.
      co_await sent.async_wait(kUseTuple);
    }
    for (;;) {
      auto [ec, n] = co_await peer->async_read_some(asio::buffer(buf), kUseTuple);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) break;
    }
  }, asio::detached);
  if (mode.accept) {
    asio::co_spawn(io, [&, s = session.get()]() -> Awaitable<void> {
      for (;;) {
        auto stream = co_await s->AcceptStream();
        if (!stream) break;
        asio::co_spawn(io, ServeStream(std::move(stream).value(), mode), asio::detached);
      }
    }, asio::detached);
  }

  // Until nothing is left to do but wait (stream timers run for minutes), bounded.
  auto settle = [&] {
    for (int i = 0; i < 20000 && io.poll() > 0; ++i) {
    }
  };
  settle();
  // However the input left it, the session ends cleanly and lets every stream go.
  session->Close();
  settle();
  if (!session->IsClosed() || session->NumStreams() != 0) __builtin_trap();
  const SessionLoad load = session->Load();
  if (load.owed_frames != 0 || load.closing_streams != 0) __builtin_trap();
  client_end->Close();
  settle();
  CheckOutput(out);
}

}  // namespace brindlow::fuzz
