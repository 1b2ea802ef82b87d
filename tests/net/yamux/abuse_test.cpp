// A server session against a hand-driven client that abuses it: floods of streams,
// reused stream ids, streams it never finishes. Whatever the peer does, what the
// session keeps for it stays bounded, and a peer that breaks the rules is sent away.
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/event.h"
#include "base/time.h"
#include "net/tcp.h"
#include "support/run.h"
#include "yamux_support.h"

namespace brindlow::net::yamux {
namespace {

using namespace std::chrono_literals;
using test::RawPeer;
using test::RunAndDrain;

Config Quiet() {
  Config c;
  c.enable_keepalive = false;
  return c;
}

struct Attacked {
  std::unique_ptr<Session> session;
  std::unique_ptr<RawPeer> raw;
};

// Our server session and the raw client. With small buffers the kernel holds little
// of what the session writes, so a client that does not read backs the writer up at once.
Awaitable<Attacked> ServerAgainstRaw(Config cfg, bool small_buffers = false) {
  auto [client, server] = co_await test::TcpPair();
  if (small_buffers) {
    dynamic_cast<TcpConn&>(*client).socket().set_option(asio::socket_base::receive_buffer_size(4096));
    dynamic_cast<TcpConn&>(*server).socket().set_option(asio::socket_base::send_buffer_size(4096));
  }
  co_return Attacked{Session::Server(std::move(server), cfg), std::make_unique<RawPeer>(std::move(client))};
}

SessionLoad Max(const SessionLoad& a, const SessionLoad& b) {
  return {std::max(a.streams, b.streams), std::max(a.closing_streams, b.closing_streams),
          std::max(a.owed_frames, b.owed_frames), std::max(a.writer_queue, b.writer_queue),
          std::max(a.read_buffer_bytes, b.read_buffer_bytes)};
}

// Writes `count` SYNs for the client's ids from `first_id` on, many to a write.
Awaitable<ErrorCode> SendSyns(Conn& c, std::uint32_t first_id, std::size_t count) {
  constexpr std::size_t kPerWrite = 512;
  std::vector<std::uint8_t> bytes(kPerWrite * kHeaderSize);
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(kPerWrite, count - done);
    for (std::size_t i = 0; i < n; ++i) {
      const auto id = static_cast<std::uint32_t>(first_id + 2 * (done + i));
      EncodeHeader(Header{FrameType::kWindowUpdate, kFlagSYN, id, 0},
                   std::span<std::uint8_t, kHeaderSize>(bytes.data() + i * kHeaderSize, kHeaderSize));
    }
    auto [ec, w] = co_await asio::async_write(c, asio::buffer(bytes.data(), n * kHeaderSize), kUseTuple);
    if (ec) co_return ec;
    done += n;
  }
  co_return ErrorCode{};
}

// What a slowly reading client saw of the session's frames.
struct Seen {
  explicit Seen(std::size_t streams) : answered_ids(streams) {}
  std::vector<bool> answered_ids;  // by the client's stream number (id / 2)
  std::size_t answered = 0;        // streams acknowledged or reset
  std::size_t resets = 0;
  std::optional<std::uint32_t> go_away;
  bool ended = false;  // the connection ended
};

// Reads a little every few milliseconds, parsing frames, until the connection ends or
// `stop` says so.
Awaitable<void> ReadSlowly(Conn& c, Seen& seen, std::function<bool()> stop) {
  std::vector<std::uint8_t> pending;
  std::array<std::uint8_t, 8192> buf;
  while (!stop()) {
    c.SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
    pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    std::span<const std::uint8_t> in(pending);
    for (;;) {
      auto r = ParseFrame(in, 1 << 20);
      if (r.error || !r.complete) break;
      const Header& h = r.frame.header;
      if (h.type == FrameType::kGoAway) seen.go_away = h.length;
      if (h.type == FrameType::kWindowUpdate && h.Has(kFlagRST)) ++seen.resets;
      const std::size_t n = h.stream_id / 2;
      if (h.type == FrameType::kWindowUpdate && h.Has(kFlagACK | kFlagRST) && n < seen.answered_ids.size() &&
          !seen.answered_ids[n]) {
        seen.answered_ids[n] = true;
        ++seen.answered;
      }
      in = in.subspan(r.frame.size());
    }
    pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(in.size()));
    if (ec && ec != asio::error::timed_out) {
      seen.ended = true;
      break;
    }
    co_await Sleep(2ms);
  }
  c.SetReadDeadline({});
}

// Takes the session's load every millisecond until `done` says so.
Awaitable<void> Sample(Session& s, SessionLoad& peak, std::function<bool()> done) {
  while (!done()) {
    peak = Max(peak, s.Load());
    co_await Sleep(1ms);
  }
  peak = Max(peak, s.Load());
}

// Runs the jobs concurrently and waits for all of them.
Awaitable<void> RunAll(std::vector<std::function<Awaitable<void>()>> jobs) {
  auto ex = co_await asio::this_coro::executor;
  auto remaining = std::make_shared<std::size_t>(jobs.size());
  auto done = std::make_shared<Event>();
  for (auto& j : jobs) {
    asio::co_spawn(ex, std::move(j), [remaining, done](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a job threw";
      if (--*remaining == 0) done->Set();
    });
  }
  co_await done->Wait();
}

// A client opens 50 000 streams as fast as it can write while reading what comes back
// only slowly. Nobody accepting them is a peer ignoring the backlog: it is sent away.
// Streams the application accepts and closes at once (as a server out of connection
// slots does) leave nothing behind either, though the client never finishes them:
// they are served at the pace the client reads.
TEST(YamuxAbuse, StreamFloodFromAClientThatReadsSlowly) {
  struct Case {
    const char* name;
    bool accept_and_close;
  };
  const Case cases[] = {{"nobody accepts", false}, {"each stream accepted and closed at once", true}};
  constexpr std::size_t kSyns = 50000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config cfg = Quiet();
    asio::io_context io;
    SessionLoad peak;
    Seen seen(kSyns);
    RunAndDrain(io, [&]() -> Awaitable<void> {
      auto p = co_await ServerAgainstRaw(cfg, true);
      Event app_done;
      asio::co_spawn(io, [&]() -> Awaitable<void> {
        while (c.accept_and_close) {
          auto s = co_await p.session->AcceptStream();
          if (!s) break;
          (*s)->Close();
        }
        app_done.Set();
      }, asio::detached);
      bool reading = true;
      std::vector<std::function<Awaitable<void>()>> jobs;
      jobs.push_back([&]() -> Awaitable<void> {
        co_await SendSyns(p.raw->conn(), 1, kSyns);  // fails once the session is gone
      });
      jobs.push_back([&]() -> Awaitable<void> {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        co_await ReadSlowly(p.raw->conn(), seen,
                            [&] { return seen.answered == kSyns || std::chrono::steady_clock::now() > give_up; });
        reading = false;
      });
      jobs.push_back([&]() -> Awaitable<void> { co_await Sample(*p.session, peak, [&] { return !reading; }); });
      co_await RunAll(std::move(jobs));
      p.raw->conn().Close();
      co_await p.session->Wait();
      co_await app_done.Wait();
    }, 60s);
    SCOPED_TRACE(fmt::format("peak: {} streams, {} closing, {} owed frames, {} in the writer's queue", peak.streams,
                             peak.closing_streams, peak.owed_frames, peak.writer_queue));
    // A full backlog, the stream the application holds, and those waiting for FINs.
    const std::size_t max_streams = cfg.accept_backlog + 1 + cfg.max_closing_streams;
    EXPECT_LE(peak.streams, max_streams);
    EXPECT_LE(peak.closing_streams, cfg.max_closing_streams);
    // The reader stops at its bound, but meanwhile the application may close every
    // stream of a full backlog (and the one it holds), each pushing out a reset.
    EXPECT_LE(peak.owed_frames, cfg.max_owed_frames + cfg.accept_backlog + 1);
    // Those streams, and ended ones waiting for their turn, which hold the reader too.
    EXPECT_LE(peak.writer_queue, max_streams + cfg.max_owed_frames);
    if (c.accept_and_close) {
      EXPECT_EQ(seen.answered, kSyns) << "streams left unanswered";
    } else {
      EXPECT_TRUE(seen.go_away.has_value()) << "no go-away after " << seen.resets << " resets";
      EXPECT_EQ(seen.go_away.value_or(0xFFFFFFFF), kGoAwayProtocolError);
      EXPECT_TRUE(seen.ended);
    }
  }
}

// The writer owes resets faster than the client reads them: the reader stops taking
// frames until the writer has caught up, and then goes on; nothing is dropped.
TEST(YamuxAbuse, ReaderWaitsWhileTheWriterIsBackedUp) {
  constexpr std::size_t kSyns = 20000;
  Config cfg = Quiet();
  cfg.accept_backlog = 1;
  cfg.max_refused_streams = std::size_t{1} << 30;  // only the back-pressure is at work
  cfg.max_owed_frames = 64;
  asio::io_context io;
  SessionLoad peak;
  std::size_t resets = 0;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    auto p = co_await ServerAgainstRaw(cfg, true);
    bool done = false;
    std::vector<std::function<Awaitable<void>()>> jobs;
    jobs.push_back([&]() -> Awaitable<void> {
      const ErrorCode ec = co_await SendSyns(p.raw->conn(), 1, kSyns);
      EXPECT_FALSE(ec) << ec.message();
    });
    jobs.push_back([&]() -> Awaitable<void> { co_await Sample(*p.session, peak, [&] { return done; }); });
    jobs.push_back([&]() -> Awaitable<void> {
      co_await Sleep(300ms);  // reads nothing at first
      while (resets < kSyns - 1) {
        auto f = co_await p.raw->Next();
        if (!f) break;
        if (f->header.Has(kFlagRST)) ++resets;
      }
      done = true;
    });
    co_await RunAll(std::move(jobs));
    EXPECT_FALSE(p.session->IsClosed()) << p.session->CloseError().text();
  }, 60s);
  EXPECT_EQ(resets, kSyns - 1);  // every stream past the backlog of one
  EXPECT_LE(peak.owed_frames, cfg.max_owed_frames + 1);
}

// A stream id names one stream for the life of the session: a SYN for an id that was
// used before, whatever became of that stream, is a protocol error.
TEST(YamuxAbuse, AStreamIdIsNeverOpenedTwice) {
  struct Case {
    const char* name;
    std::uint32_t id;
    std::function<Awaitable<void>(Attacked&)> before;
  };
  auto open_and_accept = [](Attacked& p, std::uint32_t id) -> Awaitable<ConnPtr> {
    co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, id, 0});
    auto s = co_await p.session->AcceptStream();
    EXPECT_TRUE(s.ok());
    auto ack = co_await p.raw->Next();
    EXPECT_EQ(ack->header, (Header{FrameType::kWindowUpdate, kFlagACK, id, 0}));
    if (!s) co_return nullptr;
    co_return std::move(*s);
  };
  const Case cases[] = {
      {"after the client reset it", 1,
       [&](Attacked& p) -> Awaitable<void> {
         auto s = co_await open_and_accept(p, 1);
         co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagRST, 1, 0});
       }},
      {"after both sides finished it", 1,
       [&](Attacked& p) -> Awaitable<void> {
         auto s = co_await open_and_accept(p, 1);
         if (s) s->Close();
         auto fin = co_await p.raw->Next();
         EXPECT_EQ(fin->header, (Header{FrameType::kWindowUpdate, kFlagFIN, 1, 0}));
         co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagFIN, 1, 0});
       }},
      {"after it was refused past the backlog", 3,
       [&](Attacked& p) -> Awaitable<void> {
         co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, 1, 0});
         co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, 3, 0});
         auto rst = co_await p.raw->Next();
         EXPECT_EQ(rst->header, (Header{FrameType::kWindowUpdate, kFlagRST, 3, 0}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunAndDrain(io, [&]() -> Awaitable<void> {
      Config cfg = Quiet();
      cfg.accept_backlog = 1;
      auto p = co_await ServerAgainstRaw(cfg);
      co_await c.before(p);
      co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, c.id, 0});
      co_await p.raw->Send(Header{FrameType::kPing, kFlagSYN, 0, 77});
      // A go-away comes, not the ping's answer (nor an ACK for the reused id).
      auto f = co_await p.raw->Next();
      const Header go_away{FrameType::kGoAway, 0, 0, kGoAwayProtocolError};
      if (!f || f->header != go_away) {
        ADD_FAILURE() << "no go-away but " << (f ? fmt::format("frame type {} flags {} stream {}",
                                                              static_cast<int>(f->header.type), f->header.flags,
                                                              f->header.stream_id)
                                                 : f.error().text());
        co_return;
      }
      co_await p.session->Wait();
      EXPECT_TRUE(p.session->CloseError().Is(kProtocol)) << p.session->CloseError().text();
    });
  }
}

// Concurrent opens on the client reach the wire in any order (hashicorp's yamux
// allocates the id before it queues the SYN): ids below the highest seen are fine as
// long as they are new. One too far back to tell is refused, and the session goes on.
TEST(YamuxAbuse, StreamsOpenedOutOfOrderAreAccepted) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> ids;
    std::vector<Header> answers;  // one for each id, in this order
  };
  const auto ack = [](std::uint32_t id) { return Header{FrameType::kWindowUpdate, kFlagACK, id, 0}; };
  const auto rst = [](std::uint32_t id) { return Header{FrameType::kWindowUpdate, kFlagRST, id, 0}; };
  constexpr std::uint32_t kFar = 2'000'001;  // a million streams on
  const Case cases[] = {
      {"a few swapped", {5, 1, 3, 9, 7}, {ack(5), ack(1), ack(3), ack(9), ack(7)}},
      {"a million streams back, never seen", {kFar, 7}, {ack(kFar), rst(7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunAndDrain(io, [&]() -> Awaitable<void> {
      auto p = co_await ServerAgainstRaw(Quiet());
      p.raw->conn().SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      std::vector<Header> got;
      std::vector<ConnPtr> accepted;  // open for the whole case
      for (auto id : c.ids) {
        co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, id, 0});
        // Accepted in order of arrival, and acknowledged as accepted.
        if (std::find(c.answers.begin(), c.answers.end(), ack(id)) != c.answers.end()) {
          auto s = co_await p.session->AcceptStream();
          EXPECT_TRUE(s.ok());
          if (s) accepted.push_back(std::move(*s));
        }
        auto f = co_await p.raw->Next();
        if (!f) {
          ADD_FAILURE() << "no answer for stream " << id << ": " << f.error().text();
          co_return;
        }
        got.push_back(f->header);
      }
      EXPECT_EQ(got, c.answers);
      // Nothing else came: the next frame answers a ping.
      co_await p.raw->Send(Header{FrameType::kPing, kFlagSYN, 0, 9});
      auto pong = co_await p.raw->Next();
      EXPECT_TRUE(pong.ok() && pong->header == (Header{FrameType::kPing, kFlagACK, 0, 9}));
      EXPECT_FALSE(p.session->IsClosed()) << p.session->CloseError().text();
    });
  }
}

// Streams closed here whose peer never sends its FIN are kept only up to a bound: past
// it the one that has waited longest is reset.
TEST(YamuxAbuse, StreamsWaitingForThePeersFinAreBounded) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    Config cfg = Quiet();
    cfg.max_closing_streams = 2;
    auto p = co_await ServerAgainstRaw(cfg);
    p.raw->conn().SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    // Opens stream id, which the application accepts and closes at once; returns the
    // frames that came before the answer to a ping sent after.
    auto open_and_close = [&](std::uint32_t id) -> Awaitable<std::vector<Header>> {
      co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, id, 0});
      auto s = co_await p.session->AcceptStream();
      EXPECT_TRUE(s.ok());
      if (s) (*s)->Close();
      co_await p.raw->Send(Header{FrameType::kPing, kFlagSYN, 0, id});
      std::vector<Header> got;
      for (;;) {
        auto f = co_await p.raw->Next();
        if (!f || f->header.type == FrameType::kPing) break;
        got.push_back(f->header);
      }
      co_return got;
    };
    const auto ack = [](std::uint32_t id) { return Header{FrameType::kWindowUpdate, kFlagACK, id, 0}; };
    const auto fin = [](std::uint32_t id) { return Header{FrameType::kWindowUpdate, kFlagFIN, id, 0}; };
    const auto rst = [](std::uint32_t id) { return Header{FrameType::kWindowUpdate, kFlagRST, id, 0}; };
    for (std::uint32_t id : {1u, 3u}) {
      const std::vector<Header> got = co_await open_and_close(id);
      EXPECT_EQ(got, (std::vector{ack(id), fin(id)}));
    }
    // The client finishes 3: its place is free again, so closing 5 resets nothing.
    co_await p.raw->Send(fin(3));
    const std::vector<Header> fifth = co_await open_and_close(5);
    EXPECT_EQ(fifth, (std::vector{ack(5), fin(5)}));
    EXPECT_EQ(p.session->Load().closing_streams, 2u);
    // Now three wait: the oldest, 1, is reset.
    auto last = co_await open_and_close(7);
    std::sort(last.begin(), last.end(), [](const Header& a, const Header& b) {
      return std::pair(a.stream_id, a.flags) < std::pair(b.stream_id, b.flags);
    });
    EXPECT_EQ(last, (std::vector{rst(1), ack(7), fin(7)}));
    EXPECT_EQ(p.session->Load().closing_streams, 2u);
    EXPECT_EQ(p.session->NumStreams(), 2u);
  });
}

// What a session holds for reading follows its traffic: a peer that sends nothing (a
// connection that never logs in) costs a small read buffer, many small frames grow it,
// and a quiet second takes it back; the bytes come through intact all the while.
TEST(YamuxAbuse, ReadBufferGrowsWithTrafficAndShrinksWhenQuiet) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    auto p = co_await ServerAgainstRaw(Quiet());
    const std::size_t small = p.session->Load().read_buffer_bytes;
    EXPECT_LE(small, 4096u);
    EXPECT_FALSE(co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, 1, 0}));
    auto accepted = co_await p.session->AcceptStream();
    EXPECT_TRUE(accepted.ok());
    if (!accepted) co_return;
    Conn& stream = **accepted;

    // Small frames, many to a write, then read back in order.
    std::uint32_t next = 0;
    auto send_frames = [&](std::size_t frames) -> Awaitable<void> {
      std::string bytes;
      for (std::size_t i = 0; i < frames; ++i) {
        std::string payload(100, '\0');
        for (auto& c : payload) c = static_cast<char>(next++ % 251);
        std::array<std::uint8_t, kHeaderSize> h{};
        EncodeHeader(Header{FrameType::kData, 0, 1, static_cast<std::uint32_t>(payload.size())}, h);
        bytes.append(reinterpret_cast<const char*>(h.data()), h.size());
        bytes += payload;
      }
      auto [ec, n] = co_await asio::async_write(p.raw->conn(), asio::buffer(bytes), kUseTuple);
      EXPECT_FALSE(ec) << ec.message();
    };
    std::uint32_t checked = 0;
    auto read_back = [&](std::size_t bytes) -> Awaitable<void> {
      std::string got(bytes, '\0');
      auto [ec, n] = co_await asio::async_read(stream, asio::buffer(got), kUseTuple);
      EXPECT_FALSE(ec) << ec.message();
      for (char c : got) {
        if (c != static_cast<char>(checked++ % 251)) {
          ADD_FAILURE() << "byte " << checked - 1 << " differs";
          co_return;
        }
      }
    };

    co_await send_frames(1500);
    co_await read_back(150000);
    const std::size_t busy = p.session->Load().read_buffer_bytes;
    EXPECT_GT(busy, small) << "many small frames did not grow the read buffer";

    // A quiet second, then a frame: the read that waited for it marks the connection
    // quiet, and the buffer goes back to its small size once it has been emptied.
    co_await Sleep(1200ms);
    co_await send_frames(1);
    co_await read_back(100);
    co_await Sleep(50ms);
    EXPECT_EQ(p.session->Load().read_buffer_bytes, small);

    co_await send_frames(1000);
    co_await read_back(100000);
  });
}

}  // namespace
}  // namespace brindlow::net::yamux
