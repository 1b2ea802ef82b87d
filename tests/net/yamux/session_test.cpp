// Our sessions against each other on loopback TCP, and against a hand-driven peer
// that misbehaves on purpose.
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/event.h"
#include "base/log.h"
#include "base/xlog.h"
#include "support/run.h"
#include "yamux_support.h"

namespace brindlow::net::yamux {
namespace {

using namespace std::chrono_literals;
using test::RunAndDrain;
using test::RawPeer;

using Job = std::function<Awaitable<void>()>;

// Runs the jobs concurrently and waits for all of them.
Awaitable<void> RunAll(std::vector<std::function<Awaitable<void>()>> jobs) {
  // Each job counts itself off in its completion handler, and the last one to finish wakes the
  // waiting coroutine. Since nothing is returned before that, jobs may capture locals of the
  // awaiting coroutine by reference.
  auto ex = co_await asio::this_coro::executor;
  // The counter and the event are held by shared pointers copied into each completion handler, so
  // they live as long as the last handler needs them.
  auto remaining = std::make_shared<std::size_t>(jobs.size());
  auto done = std::make_shared<Event>();
  // With no jobs there is no handler to call Set, so the wait below would hang.
  if (jobs.empty()) co_return;
  for (auto& j : jobs) {
    asio::co_spawn(ex, std::move(j), [remaining, done](std::exception_ptr e) {
      if (e) {
        try {
          // A job that throws marks the test as failed but still reaches the countdown below.
          // Without that, the exception would leave the count above zero and turn a clear failure
          // into a hang.
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          ADD_FAILURE() << "job failed: " << ex.what();
        }
      }
      if (--*remaining == 0) done->Set();
    });
  }
  co_await done->Wait();
}

// Wraps RunAll for the common two-sided case. Neither side is awaited before the other has been
// started, which matters when one can't finish until the other makes progress.
Awaitable<void> Both(Job a, Job b) {
  std::vector<Job> jobs;
  jobs.push_back(std::move(a));
  jobs.push_back(std::move(b));
  co_await RunAll(std::move(jobs));
}

struct Pair {
  std::unique_ptr<Session> client, server;
};

// TcpPair returns the dialled end first and the accepted end second, so the dialling side becomes
// the client. That choice fixes the stream ids: the client opens odd ones, the server even ones.
Awaitable<Pair> SessionPair(Config cfg) {
  auto [a, b] = co_await test::TcpPair();
  co_return Pair{Session::Client(std::move(a), cfg), Session::Server(std::move(b), cfg)};
}

// Our client session against a raw peer playing the server.
struct RawPair {
  std::unique_ptr<Session> session;
  std::unique_ptr<RawPeer> raw;
};

// The raw end takes the server's role, so tests that open streams from it use even ids. It
// acknowledges, answers pings and sends FINs just when the test does so by hand.
Awaitable<RawPair> ClientAgainstRaw(Config cfg) {
  auto [a, b] = co_await test::TcpPair();
  co_return RawPair{Session::Client(std::move(a), cfg), std::make_unique<RawPeer>(std::move(b))};
}

// With keepalive off, the session sends no pings on a timer. Many tests below compare the very
// next frame with an exact header, and a stray ping would land in between.
Config Quiet() {
  Config c;
  c.enable_keepalive = false;
  return c;
}

// Sends `size` pattern bytes on one end and half-closes; the other end answers the
// hash of what it read. Both directions of every stream are exercised.
Awaitable<void> HashExchange(Conn& sender, Conn& receiver, std::size_t size) {
  std::string sent, answer;
  // The two sides have to overlap: once `size` exceeds the send window, the sender is blocked
  // until the receiver reads and gives window back. Run one after the other, they would deadlock.
  co_await Both(
      [&]() -> Awaitable<void> {
        auto sha = co_await test::SendPattern(sender, size);
        EXPECT_TRUE(sha.ok()) << sha.error().text();
        if (sha) sent = *sha;
        // The receiver reads until EOF before it answers, so without this half-close both ends
        // would wait for each other. The read direction stays open for the reply.
        sender.CloseWrite();
        auto reply = co_await test::ReadAll(sender);
        EXPECT_TRUE(reply.ok()) << reply.error().text();
        if (reply) answer = *reply;
      },
      [&]() -> Awaitable<void> {
        auto got = co_await test::ReadAllHashed(receiver);
        EXPECT_TRUE(got.ok()) << got.error().text();
        if (!got) co_return;
        EXPECT_EQ(got->bytes, size);
        // The answer is the hash the receiver computed from the bytes it got. It equals the
        // sender's own hash if nothing was lost, repeated, changed or reordered on the way.
        EXPECT_FALSE(co_await test::WriteAll(receiver, got->sha));
        receiver.CloseWrite();
      });
  EXPECT_EQ(answer, sent);
}

// Runs the same load twice, once with the initial window and once with the larger tunnel window.
// Each pass has 40 concurrent jobs, of which even numbers open from the client and odd ones from
// the server, so both sides open 20 streams and accept 20.
TEST(YamuxSession, ConcurrentStreamsBothWaysPastTheWindow) {
  struct Case {
    const char* name;
    Config cfg;
  };
  Config tunnel = TunnelConfig(30s, nullptr);
  tunnel.enable_keepalive = false;
  const Case cases[] = {{"initial window only", Quiet()}, {"6 MiB window", tunnel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunAndDrain(io, [&]() -> Awaitable<void> {
      auto p = co_await SessionPair(c.cfg);
      std::vector<std::function<Awaitable<void>()>> jobs;
      for (int i = 0; i < 40; ++i) {
        // Sizes straddle the 256 KiB initial window and the 64 KiB frame limit.
        const std::size_t size = (static_cast<std::size_t>(i) * 48611) % 700000;
        const bool client_opens = i % 2 == 0;
        jobs.push_back([&p, size, client_opens]() -> Awaitable<void> {
          Session& opener = client_opens ? *p.client : *p.server;
          Session& acceptor = client_opens ? *p.server : *p.client;
          auto a = co_await opener.OpenStream();
          EXPECT_TRUE(a.ok()) << a.error().text();
          auto b = co_await acceptor.AcceptStream();
          EXPECT_TRUE(b.ok()) << b.error().text();
          if (!a || !b) co_return;
          // Streams are accepted in any order; each one's hash answer still matches.
          co_await HashExchange(**a, **b, size);
        });
      }
      co_await RunAll(std::move(jobs));
      // A stream could end well while the session under it had already failed, so both sessions
      // are checked once all jobs are done.
      EXPECT_FALSE(p.client->IsClosed());
      EXPECT_FALSE(p.server->IsClosed());
    }, 60s);
  }
}

TEST(YamuxSession, HalfCloseLeavesTheOtherDirectionOpen) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    auto p = co_await SessionPair(Quiet());
    auto a = co_await p.client->OpenStream();
    EXPECT_FALSE(co_await test::WriteAll(**a, "question"));
    (*a)->CloseWrite();
    // The write fails locally with broken_pipe because the write side is already closed. Had these
    // bytes gone out, the server's read below would return more than "question".
    auto [ec, n] = co_await (*a)->async_write_some(asio::buffer("late", 4), kUseTuple);
    EXPECT_EQ(ec, asio::error::broken_pipe);

    auto b = co_await p.server->AcceptStream();
    auto q = co_await test::ReadAll(**b);
    EXPECT_EQ(*q, "question");  // then EOF
    // The server has read the client's FIN by now, yet its own direction still carries data. The
    // client gets the whole answer followed by EOF, which is what lets ReadAll return.
    EXPECT_FALSE(co_await test::WriteAll(**b, "answer after the asker's FIN"));
    (*b)->CloseWrite();
    auto reply = co_await test::ReadAll(**a);
    EXPECT_EQ(*reply, "answer after the asker's FIN");
    // Both FINs exchanged: neither side tracks the stream any more.
    co_await p.client->Ping();
    EXPECT_EQ(p.client->NumStreams(), 0u);
    EXPECT_EQ(p.server->NumStreams(), 0u);
  });
}

TEST(YamuxSession, ClosingTheSessionEndsItsStreamsAndThePeer) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    auto p = co_await SessionPair(Quiet());
    auto a = co_await p.client->OpenStream();
    auto b = co_await p.server->AcceptStream();
    char buf[8];
    ErrorCode read_ec;
    // The read and the close run as separate jobs because the read can't complete by itself: the
    // server sends no data on this stream. It is the local Close that ends it, with
    // connection_aborted.
    co_await Both(
        [&]() -> Awaitable<void> {
          auto [ec, n] = co_await (*a)->async_read_some(asio::buffer(buf), kUseTuple);
          read_ec = ec;
        },
        [&]() -> Awaitable<void> {
          co_await p.client->Ping();  // the read above is parked by now
          p.client->Close();
          co_return;
        });
    EXPECT_EQ(read_ec, asio::error::connection_aborted);
    EXPECT_TRUE(p.client->IsClosed());
    auto opened = co_await p.client->OpenStream();
    EXPECT_TRUE(opened.error().IsSame(SessionShutdownError()));
    // The server sees the connection end; its stream fails rather than hanging.
    co_await p.server->Wait();
    // The buffer is used again here, but no data is expected, just the error. Waiting for the
    // server session first makes the result depend on the session's end and not on timing.
    auto [ec, n] = co_await (*b)->async_read_some(asio::buffer(buf), kUseTuple);
    EXPECT_EQ(ec, asio::error::connection_aborted);
    auto accepted = co_await p.server->AcceptStream();
    EXPECT_FALSE(accepted.ok());
  });
}

TEST(YamuxSession, GoAwayRefusesNewStreamsButKeepsOpenOnes) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    auto p = co_await SessionPair(Quiet());
    auto a = co_await p.client->OpenStream();
    auto b = co_await p.server->AcceptStream();
    // The go-away comes from the server, so it is the client's OpenStream that gets refused.
    // Stream `a` was opened before it and must go on carrying data.
    p.server->GoAway();
    // The ping answer leaves after the go-away frame, so the client has seen it.
    EXPECT_TRUE((co_await p.client->Ping()).ok());
    auto refused = co_await p.client->OpenStream();
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().IsSame(RemoteGoAwayError()));
    EXPECT_FALSE(co_await test::WriteAll(**a, "still here"));
    // "still here" is exactly 10 bytes, so async_read completes when the buffer is full and needs
    // no FIN from the client.
    char buf[10];
    auto [ec, n] = co_await asio::async_read(**b, asio::buffer(buf), kUseTuple);
    EXPECT_EQ(std::string(buf, n), "still here");
  });
}

TEST(YamuxSession, PingsAreAnswered) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    auto p = co_await SessionPair(Quiet());
    // Three rounds in alternating directions check that a session can ping again after an answer,
    // and that being pinged doesn't disturb its own pings.
    for (int i = 0; i < 3; ++i) {
      auto rtt = co_await p.client->Ping();
      EXPECT_TRUE(rtt.ok()) << rtt.error().text();
      auto back = co_await p.server->Ping();
      EXPECT_TRUE(back.ok()) << back.error().text();
    }
  });
}

// ------------------------------------------------------------------ against a raw peer

TEST(YamuxRaw, OpeningSendsSynWithTheWindowAndDataFollows) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    Config cfg = TunnelConfig(30s, nullptr);
    cfg.enable_keepalive = false;
    auto p = co_await ClientAgainstRaw(cfg);
    auto a = co_await p.session->OpenStream();
    auto b = co_await p.session->OpenStream();
    EXPECT_FALSE(co_await test::WriteAll(**a, "hi"));
    std::vector<Header> seen;
    std::string payload;
    // Three frames are due: one SYN for each of the two streams and one data frame. Reading a
    // fourth would wait for a frame that isn't coming.
    for (int i = 0; i < 3; ++i) {
      auto f = co_await p.raw->Next();
      if (!f) break;
      seen.push_back(f->header);
      payload += f->payload;
    }
    // Client streams are odd; the SYN raises the window to 6 MiB at once and comes
    // before the stream's data (the other stream's SYN may go in between or after).
    const Header syn1{FrameType::kWindowUpdate, kFlagSYN, 1, 6 * 1024 * 1024 - kInitialStreamWindow};
    const Header syn3{FrameType::kWindowUpdate, kFlagSYN, 3, 6 * 1024 * 1024 - kInitialStreamWindow};
    const Header data{FrameType::kData, 0, 1, 2};
    // Gives the index of a header among the frames seen, or the number of frames seen if it is
    // absent. With three frames read, a missing header yields 3 and fails the `< 3` checks below.
    auto at = [&](const Header& h) { return std::find(seen.begin(), seen.end(), h) - seen.begin(); };
    EXPECT_LT(at(syn1), at(data));
    EXPECT_LT(at(data), 3);
    EXPECT_LT(at(syn3), 3);
    EXPECT_EQ(payload, "hi");
    (*a)->CloseWrite();
    auto fin = co_await p.raw->Next();
    // The FIN travels in a window update with a zero increase, so closing the write side needs no
    // data frame.
    EXPECT_EQ(fin->header, (Header{FrameType::kWindowUpdate, kFlagFIN, 1, 0}));
  });
}

TEST(YamuxRaw, SendingStopsAtThePeersWindowUntilItGrows) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    auto p = co_await ClientAgainstRaw(Quiet());
    auto a = co_await p.session->OpenStream();
    // One window plus 1000 bytes, 263144 in all. The write can't finish on the initial window and
    // needs the 1000 bytes that the peer grants later.
    const std::string big(kInitialStreamWindow + 1000, 'w');
    bool write_done = false;
    co_await Both(
        [&]() -> Awaitable<void> {
          EXPECT_FALSE(co_await test::WriteAll(**a, big));
          write_done = true;
        },
        [&]() -> Awaitable<void> {
          std::size_t got = 0;
          while (got < kInitialStreamWindow) {
            // Flag 0 matches data frames whatever their flags are, and other frames, such as the
            // stream's SYN, are skipped.
            auto f = co_await p.raw->NextMatching(FrameType::kData, 0);
            if (!f) co_return;
            got += f->payload.size();
          }
          // The loop stops at or above the window size, so a session that overran the window would
          // show up here as a larger sum.
          EXPECT_EQ(got, kInitialStreamWindow);  // never beyond the window
          // Nothing more may come until the window grows: a ping answer overtakes.
          EXPECT_FALSE(co_await p.raw->Send(Header{FrameType::kPing, kFlagSYN, 0, 77}));
          // Next is used and not NextMatching, so that a data frame sent past the window would be
          // seen here in place of the pong.
          auto pong = co_await p.raw->Next();
          EXPECT_EQ(pong->header, (Header{FrameType::kPing, kFlagACK, 0, 77}));
          // Grants precisely the 1000 bytes still unsent. They arrive as one frame, after which
          // the writer's job can complete and set write_done.
          EXPECT_FALSE(co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagACK, 1, 1000}));
          auto rest = co_await p.raw->NextMatching(FrameType::kData, 0);
          EXPECT_EQ(rest->payload.size(), 1000u);
        });
    EXPECT_TRUE(write_done);
  });
}

TEST(YamuxRaw, ReceiveWindowIsReopenedAsTheApplicationReads) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    auto p = co_await ClientAgainstRaw(Quiet());
    // The SYN adds nothing to the window, so stream 2 starts with the initial window in both
    // directions. Its acknowledgement below likewise carries a zero increase.
    EXPECT_FALSE(co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, 2, 0}));
    auto s = co_await p.session->AcceptStream();
    auto ack = co_await p.raw->Next();
    EXPECT_EQ(ack->header, (Header{FrameType::kWindowUpdate, kFlagACK, 2, 0}));
    // Fill the whole window; the application has read nothing, so no update comes.
    const std::string chunk(64 * 1024, 'r');
    // Four frames of 65536 bytes make 262144, the whole initial window. One more byte would be a
    // protocol violation.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(co_await p.raw->Send(Header{FrameType::kData, 0, 2, 65536}, chunk));
    // Reading half of it gives that half back.
    std::string buf(kInitialStreamWindow / 2, '\0');
    auto [ec, n] = co_await asio::async_read(**s, asio::buffer(buf), kUseTuple);
    EXPECT_EQ(n, buf.size());
    // Being the next frame after the acknowledgement, this also proves that no smaller update was
    // sent earlier. After 131072 bytes are read, a single update returns all 131072.
    auto update = co_await p.raw->Next();
    EXPECT_EQ(update->header, (Header{FrameType::kWindowUpdate, 0, 2, kInitialStreamWindow / 2}));
  });
}

// Each case makes the peer break the protocol; the session must answer with a
// go-away carrying the protocol-error code, close, and report a protocol error.
TEST(YamuxRaw, ProtocolViolationsCloseTheSession) {
  struct Case {
    const char* name;
    std::vector<std::pair<Header, std::size_t>> frames;  // header and payload size
    std::string raw_bytes;                               // sent instead when not empty
  };
  // Built from a list of characters, so the zero bytes count as content and the string has its
  // full 12 bytes. A plain C string would end at its first zero.
  const std::string bad_version = {1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
  const std::string bad_type = {0, 9, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
  const Case cases[] = {
      {"data beyond the receive window",
       {{{FrameType::kWindowUpdate, kFlagSYN, 2, 0}, 0}, {{FrameType::kData, 0, 2, kInitialStreamWindow + 1}, 0}}, ""},
      {"window exceeded over several frames",
       {{{FrameType::kData, kFlagSYN, 2, 200000}, 200000}, {{FrameType::kData, 0, 2, 70000}, 0}}, ""},
      {"unknown version", {}, bad_version},
      {"unknown frame type", {}, bad_type},
      {"stream opened with an id of our side", {{{FrameType::kWindowUpdate, kFlagSYN, 1, 0}, 0}}, ""},
      {"stream opened twice",
       {{{FrameType::kWindowUpdate, kFlagSYN, 2, 0}, 0}, {{FrameType::kWindowUpdate, kFlagSYN, 2, 0}, 0}}, ""},
      {"stream frame for stream 0", {{{FrameType::kData, 0, 0, 0}, 0}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunAndDrain(io, [&]() -> Awaitable<void> {
      auto p = co_await ClientAgainstRaw(Quiet());
      if (!c.raw_bytes.empty()) {
        co_await test::WriteAll(p.raw->conn(), c.raw_bytes);
      }
      // In every frame-based case the last frame is the offending one, and those before it are
      // legal set-up. The payload size is passed apart from the header so that the header can
      // announce more than is sent.
      for (const auto& [h, size] : c.frames) co_await p.raw->Send(h, std::string(size, 'p'));
      // Skips whatever the session sent before it noticed the violation. The length field of a
      // go-away holds the reason code, not a byte count.
      auto away = co_await p.raw->NextMatching(FrameType::kGoAway, 0);
      EXPECT_TRUE(away.ok()) << away.error().text();
      if (away) EXPECT_EQ(away->header.length, kGoAwayProtocolError);
      auto after = co_await p.raw->Next();  // then the connection ends
      EXPECT_FALSE(after.ok());
      co_await p.session->Wait();
      EXPECT_TRUE(p.session->CloseError().Is(kProtocol)) << p.session->CloseError().text();
    });
  }
}

// Collects finished log lines.
class LinesSink : public log::Sink {
 public:
  // The line is copied into a string because the view belongs to the caller. The mutex is shared
  // with Lines.
  void Write(log::Level level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(line));
  }
  // Returns a copy made under the lock, so a test can loop over it without holding the mutex.
  std::vector<std::pair<log::Level, std::string>> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

TEST(YamuxRaw, SessionMessagesGoToTheGivenLoggerAtTraceLevel) {
  auto sink = std::make_shared<LinesSink>();
  // The sink and the level are process-wide, so the level must be lowered here for trace lines to
  // arrive, and both must be reset before other tests run.
  log::SetSink(sink);
  log::SetLevel(log::Level::Trace);
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    Config cfg = Quiet();
    cfg.logger = xlog::New();
    cfg.logger->AppendPrefix("svc-7");
    auto p = co_await ClientAgainstRaw(cfg);
    // The session is the client and owns the odd ids, so a peer opening stream 1 breaks the
    // protocol. This produces the message searched for below.
    co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, 1, 0});  // our own parity: refused
    co_await p.session->Wait();
  });
  log::InitLogger("console", "info", 0, true);  // back to the defaults
  bool found = false;
  for (const auto& [level, line] : sink->Lines()) {
    // Other lines may be logged as well, so just the matching ones are checked. The prefix given
    // to the logger must appear in brackets in front of the session's own message.
    if (line.find("[svc-7] protocol error from the peer: peer opened stream 1") == std::string::npos) continue;
    found = true;
    EXPECT_EQ(level, log::Level::Trace);
  }
  EXPECT_TRUE(found);
}

TEST(YamuxRaw, StreamsBeyondTheBacklogAreReset) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    Config cfg = Quiet();
    cfg.accept_backlog = 2;
    auto p = co_await ClientAgainstRaw(cfg);
    // Streams 2 and 4 fill the backlog of two, and 6 is the one too many. The session itself
    // survives this, unlike a protocol violation.
    for (std::uint32_t id : {2u, 4u, 6u}) co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, id, 0});
    // The reset is the first frame out, ahead of any acknowledgement: streams 2 and 4 are still
    // waiting, and the ACK for 2 is not sent until AcceptStream takes it.
    auto rst = co_await p.raw->Next();
    EXPECT_EQ(rst->header, (Header{FrameType::kWindowUpdate, kFlagRST, 6, 0}));
    auto first = co_await p.session->AcceptStream();
    auto ack = co_await p.raw->Next();
    EXPECT_EQ(ack->header, (Header{FrameType::kWindowUpdate, kFlagACK, 2, 0}));
    EXPECT_TRUE(first.ok());
  });
}

TEST(YamuxRaw, StreamsOpenedAfterOurGoAwayAreReset) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    auto p = co_await ClientAgainstRaw(Quiet());
    p.session->GoAway();
    auto away = co_await p.raw->Next();
    EXPECT_EQ(away->header, (Header{FrameType::kGoAway, 0, 0, kGoAwayNormal}));
    // The go-away has been read from the wire before this SYN is sent, so the refusal can't be a
    // matter of timing. It takes the form of a reset for this stream, not a close of the session.
    co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, 2, 0});
    auto rst = co_await p.raw->Next();
    EXPECT_EQ(rst->header, (Header{FrameType::kWindowUpdate, kFlagRST, 2, 0}));
  });
}

TEST(YamuxRaw, ResetFromThePeerFailsPendingOperations) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    auto p = co_await ClientAgainstRaw(Quiet());
    auto a = co_await p.session->OpenStream();
    co_await p.raw->Next();  // SYN
    char buf[4];
    ErrorCode read_ec;
    co_await Both(
        [&]() -> Awaitable<void> {
          auto [ec, n] = co_await (*a)->async_read_some(asio::buffer(buf), kUseTuple);
          read_ec = ec;
        },
        [&]() -> Awaitable<void> { co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagACK | kFlagRST, 1, 0}); });
    EXPECT_EQ(read_ec, asio::error::connection_reset);
    // The reset sticks to the stream: a write started after it fails with the same error as the
    // read that was waiting.
    auto [ec, n] = co_await (*a)->async_write_some(asio::buffer("x", 1), kUseTuple);
    EXPECT_EQ(ec, asio::error::connection_reset);
    EXPECT_EQ(p.session->NumStreams(), 0u);
  });
}

TEST(YamuxRaw, CloseWithUnreadDataResets) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    auto p = co_await ClientAgainstRaw(Quiet());
    co_await p.raw->Send(Header{FrameType::kData, kFlagSYN, 2, 10}, "0123456789");
    auto s = co_await p.session->AcceptStream();
    char one;
    // Reading one byte shows that the data frame has been processed and leaves nine bytes unread,
    // so Close has data to throw away and sends a reset.
    co_await asio::async_read(**s, asio::buffer(&one, 1), kUseTuple);  // the frame arrived whole
    (*s)->Close();
    // The acknowledgement of the accept is a window update too, but without the RST flag, so it is
    // skipped here.
    auto rst = co_await p.raw->NextMatching(FrameType::kWindowUpdate, kFlagRST);
    EXPECT_EQ(rst->header.stream_id, 2u);
  });
}

// A large payload is read from the connection straight into a waiting reader's
// buffer. Ending that read half-way through the payload (its deadline passes, or the
// stream is closed) must end it promptly, keep the session in step with the frames,
// and, for a stream still open, lose none of the bytes that follow.
TEST(YamuxRaw, ReadEndedInTheMiddleOfALargePayload) {
  enum class End { kDeadline, kClose };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {{"deadline", End::kDeadline}, {"close", End::kClose}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunAndDrain(io, [&]() -> Awaitable<void> {
      auto p = co_await ClientAgainstRaw(Quiet());
      EXPECT_FALSE(co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, 2, 0}));
      auto s = co_await p.session->AcceptStream();
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      auto ack = co_await p.raw->Next();
      EXPECT_EQ(ack->header, (Header{FrameType::kWindowUpdate, kFlagACK, 2, 0}));

      // The header will announce 40960 bytes while just 100 follow at first, which holds the
      // session in the middle of a frame.
      constexpr std::size_t kFrame = 40 * 1024, kHead = 100;
      std::string payload(kFrame, '\0');
      // Multiplying by 7 alone would repeat every 26 bytes, so the letter shifts once more every
      // 251 bytes: position 251 gives 'q' where it would otherwise be 'p'. Lost or swapped blocks
      // then change the text.
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
      const std::string next_frame(20000, 'n');
      // Lets the second job hold back the rest of the frame until the reader's second read has
      // ended, so that read can't be completed by data.
      Event rest_wanted;
      co_await Both(
          [&]() -> Awaitable<void> {
            std::vector<char> buf(64 * 1024);
            auto [ec1, n1] = co_await (*s)->async_read_some(asio::buffer(buf), kUseTuple);
            EXPECT_FALSE(ec1);
            EXPECT_EQ(std::string(buf.data(), n1), payload.substr(0, kHead));
            // The next read waits for the rest of the frame, which is not sent yet.
            if (c.end == End::kDeadline) {
              (*s)->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
            } else {
              auto ex = co_await asio::this_coro::executor;
              // Posted and not called directly, so that Close runs after this coroutine has
              // suspended in the read below. A direct call would close the stream before the read
              // began.
              asio::post(ex, [&] { (*s)->Close(); });
            }
            auto [ec2, n2] = co_await (*s)->async_read_some(asio::buffer(buf), kUseTuple);
            EXPECT_EQ(n2, 0u);
            EXPECT_EQ(ec2, c.end == End::kDeadline ? asio::error::timed_out : asio::error::bad_descriptor);
            rest_wanted.Set();
            if (c.end == End::kClose) co_return;
            (*s)->SetReadDeadline({});
            // The remaining 40860 bytes of the cut-off frame plus the next frame's 20000 make
            // 60860. Reading them in one go checks the join between the two frames.
            std::string rest(kFrame - kHead + next_frame.size(), '\0');
            auto [ec3, n3] = co_await asio::async_read(**s, asio::buffer(rest), kUseTuple);
            EXPECT_FALSE(ec3);
            EXPECT_TRUE(rest == payload.substr(kHead) + next_frame) << "bytes lost or out of order";
          },
          [&]() -> Awaitable<void> {
            EXPECT_FALSE(co_await p.raw->Send(Header{FrameType::kData, 0, 2, kFrame}, payload.substr(0, kHead)));
            co_await rest_wanted.Wait();
            // Written to the connection without a header, since these bytes belong to the frame
            // announced above. The session must still take them as payload, even for a closed
            // stream, or it would read them as the next header.
            auto [ec, n] = co_await asio::async_write(p.raw->conn(), asio::buffer(payload.substr(kHead)), kUseTuple);
            EXPECT_FALSE(ec);
            EXPECT_FALSE(co_await p.raw->Send(Header{FrameType::kData, 0, 2, static_cast<std::uint32_t>(next_frame.size())},
                                              next_frame));
          });
      if (c.end == End::kClose) {
        // The closed stream's FIN (or reset, for the data that came after) goes out,
        // and the session still reads frames: a new stream carries its data.
        auto end = co_await p.raw->Next();
        EXPECT_TRUE(end.ok());
        if (end) EXPECT_EQ(end->header.stream_id, 2u);
        EXPECT_FALSE(co_await p.raw->Send(Header{FrameType::kData, kFlagSYN, 4, 5}, "hello"));
        auto s4 = co_await p.session->AcceptStream();
        EXPECT_TRUE(s4.ok());
        if (!s4) co_return;
        std::string got(5, '\0');
        auto [ec, n] = co_await asio::async_read(**s4, asio::buffer(got), kUseTuple);
        EXPECT_EQ(got, "hello");
      }
      EXPECT_FALSE(p.session->IsClosed());
    });
  }
}

TEST(YamuxRaw, TimeOutsResetStreams) {
  // Open: the peer never acknowledges. Close: the peer never sends its FIN.
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    Config cfg = Quiet();
    // Short time-outs let the test wait for the real timers. Each reset below is caused by a timer
    // running out, as the peer sends nothing in that time.
    cfg.stream_open_timeout = 50ms;
    cfg.stream_close_timeout = 50ms;
    auto p = co_await ClientAgainstRaw(cfg);

    auto opened = co_await p.session->OpenStream();
    auto syn = co_await p.raw->Next();
    EXPECT_TRUE(syn->header.Has(kFlagSYN));
    auto rst = co_await p.raw->Next();
    EXPECT_EQ(rst->header, (Header{FrameType::kWindowUpdate, kFlagRST, 1, 0}));
    char buf[4];
    // The reader is told timed_out and not connection_reset, because the reset came from our side.
    auto [ec, n] = co_await (*opened)->async_read_some(asio::buffer(buf), kUseTuple);
    EXPECT_EQ(ec, asio::error::timed_out);

    co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, 2, 0});
    auto accepted = co_await p.session->AcceptStream();
    co_await p.raw->Next();  // ACK
    (*accepted)->Close();
    auto fin = co_await p.raw->Next();
    EXPECT_EQ(fin->header, (Header{FrameType::kWindowUpdate, kFlagFIN, 2, 0}));
    // The FIN goes out at once on Close and the reset follows when 50 ms pass without the peer's
    // FIN. The stream is then dropped, as the zero count shows.
    auto reset = co_await p.raw->Next();
    EXPECT_EQ(reset->header, (Header{FrameType::kWindowUpdate, kFlagRST, 2, 0}));
    EXPECT_EQ(p.session->NumStreams(), 0u);
  });
}

TEST(YamuxRaw, FinFromThePeerWithinTheCloseTimeOutEndsTheStreamQuietly) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    Config cfg = Quiet();
    cfg.stream_close_timeout = 50ms;
    auto p = co_await ClientAgainstRaw(cfg);
    co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagSYN, 2, 0});
    auto accepted = co_await p.session->AcceptStream();
    co_await p.raw->Next();  // ACK
    (*accepted)->Close();
    co_await p.raw->Next();  // FIN
    co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagFIN, 2, 0});
    // Once the peer's FIN is in (the ping answer proves it was read), the stream is
    // gone and with it the close timer, so no reset can follow.
    co_await p.raw->Send(Header{FrameType::kPing, kFlagSYN, 0, 5});
    // A reset for stream 2 would be read here before the pong and fail the comparison.
    auto next = co_await p.raw->Next();
    EXPECT_EQ(next->header, (Header{FrameType::kPing, kFlagACK, 0, 5}));
    EXPECT_EQ(p.session->NumStreams(), 0u);
  });
}

TEST(YamuxRaw, KeepAlivePingsAndGivesUpWhenUnanswered) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    Config cfg;
    // Pings are due every 20 ms and an answer may take up to 100 ms, so the three answered rounds
    // finish quickly and the silence after them is soon noticed.
    cfg.keepalive_interval = 20ms;
    cfg.connection_write_timeout = 100ms;  // also the time a ping answer may take
    auto p = co_await ClientAgainstRaw(cfg);
    for (int i = 0; i < 3; ++i) {
      auto ping = co_await p.raw->Next();
      EXPECT_EQ(ping->header.type, FrameType::kPing);
      EXPECT_TRUE(ping->header.Has(kFlagSYN));
      // The answer returns the ping's length field unchanged, since that value ties an answer to
      // its ping.
      co_await p.raw->Send(Header{FrameType::kPing, kFlagACK, 0, ping->header.length});
    }
    EXPECT_FALSE(p.session->IsClosed());
    // Now silence: the next unanswered ping ends the session.
    co_await p.session->Wait();
    EXPECT_TRUE(p.session->CloseError().IsSame(KeepAliveTimeoutError())) << p.session->CloseError().text();
  });
}

TEST(YamuxRaw, StalledConnectionWriteEndsTheSession) {
  asio::io_context io;
  RunAndDrain(io, [&]() -> Awaitable<void> {
    Config cfg = Quiet();
    cfg.connection_write_timeout = 200ms;
    auto p = co_await ClientAgainstRaw(cfg);
    auto a = co_await p.session->OpenStream();
    // The peer grants a huge window and then never reads its socket.
    co_await p.raw->Send(Header{FrameType::kWindowUpdate, kFlagACK, 1, 0x7FFFFFFF});
    co_await p.raw->Send(Header{FrameType::kPing, kFlagSYN, 0, 1});
    co_await p.raw->NextMatching(FrameType::kPing, kFlagACK);  // the update has been read
    const std::string chunk(1 << 20, 's');
    ErrorCode ec;
    // Writes go on until the kernel's socket buffers are full and the connection write stalls for
    // 200 ms. The writer sees connection_aborted, and the session keeps the time-out as its
    // reason.
    for (int i = 0; i < 256 && !ec; ++i) {
      auto [e, n] = co_await asio::async_write(**a, asio::buffer(chunk), kUseTuple);
      ec = e;
    }
    EXPECT_EQ(ec, asio::error::connection_aborted);
    EXPECT_TRUE(p.session->CloseError().IsSame(ConnectionWriteTimeoutError())) << p.session->CloseError().text();
  }, 60s);
}

}  // namespace
}  // namespace brindlow::net::yamux
