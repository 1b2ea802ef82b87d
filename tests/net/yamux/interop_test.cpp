// Our sessions against hashicorp's yamux (tests/peers/yamux), with ours as client and
// as server. The peer serves commands named by each stream's first byte.
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/event.h"
#include "support/run.h"
#include "yamux_support.h"

namespace brindlow::net::yamux {
namespace {

using namespace std::chrono_literals;
using brindlow::test::RunAsync;

enum class Role { kClient, kServer };

std::string RoleName(const testing::TestParamInfo<Role>& info) {
  return info.param == Role::kClient ? "OursClient" : "OursServer";
}

// One session of ours joined to one Go peer.
class YamuxInterop : public testing::TestWithParam<Role> {
 protected:
  // Starts the peer and our session on io; `peer_flags` go to the peer.
  Awaitable<void> Connect(Config cfg, std::vector<std::string> peer_flags = {}) {
    auto ex = co_await asio::this_coro::executor;
    // The side that listens has to be up first. As client we start the peer, ask it for its
    // address and dial that.
    if (GetParam() == Role::kClient) {
      auto peer = test::GoPeer::Start("server", peer_flags);
      if (!peer) throw std::runtime_error(peer.error().text());
      peer_ = std::move(*peer);
      auto [host, port] = *SplitHostPort(peer_->address());
      auto conn = co_await DialTcp(host, port);
      if (!conn) throw std::runtime_error(conn.error().text());
      session_ = Session::Client(std::move(*conn), cfg);
    } else {
      // Port 0 lets the system choose a free port. Listen comes before Start because the peer
      // needs the chosen port as an argument.
      auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
      auto peer = test::GoPeer::Start("client", peer_flags, "127.0.0.1:" + std::to_string(listener->Port()));
      if (!peer) throw std::runtime_error(peer.error().text());
      peer_ = std::move(*peer);
      auto conn = co_await listener->Accept();
      if (!conn) throw std::runtime_error(conn.error().text());
      session_ = Session::Server(std::move(*conn), cfg);
    }
  }

  // Opens a stream and sends the command bytes.
  Awaitable<ConnPtr> Command(std::string cmd) {
    // The returned stream is still open in both directions: callers go on to send data after the
    // command, or read the answer from it. Errors are thrown, so a caller never gets a null
    // stream.
    auto s = co_await session_->OpenStream();
    if (!s) throw std::runtime_error(s.error().text());
    if (auto err = co_await test::WriteAll(**s, cmd)) throw std::runtime_error(err.text());
    co_return std::move(*s);
  }

  // The text of the next stream the peer opens towards us.
  Awaitable<std::string> NextReport() {
    auto s = co_await session_->AcceptStream();
    // Failures come back as text instead of an exception, so a caller's comparison fails with the
    // reason in its message.
    if (!s) co_return "accept failed: " + s.error().text();
    auto text = co_await test::ReadAll(**s);
    co_return text ? *text : "read failed: " + text.error().text();
  }

  static Config Quiet() {
    Config c;
    c.enable_keepalive = false;
    return c;
  }

  // Our session goes before the peer process, and both go while io_ still exists.
  void TearDown() override {
    session_.reset();
    peer_.reset();
  }

  // Declared first and therefore destroyed last, since the session's connection runs on this
  // context.
  asio::io_context io_;
  std::unique_ptr<test::GoPeer> peer_;
  std::unique_ptr<Session> session_;
};

constexpr std::size_t kSize = 64 << 20;  // bytes of each large transfer
constexpr int kCount = 50;                // streams the peer opens towards us

// The hash of the first `size` bytes of the shared pattern.
std::string PatternSha(std::size_t size) {
  // The pattern runs on from one Fill to the next, so working in 1 MiB pieces gives the same hash
  // as one buffer of the full size. The last piece may be shorter.
  test::Pattern p;
  test::Sha256 sha;
  std::vector<unsigned char> buf(1 << 20);
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, buf.size());
    p.Fill(buf.data(), n);
    sha.Update(buf.data(), n);
    left -= n;
  }
  return sha.HexDigest();
}

std::string BigEndian64(std::uint64_t v) {
  std::string out(8, '\0');
  // Fills from the last byte backwards, taking the low byte of v each time. For 8 << 20 = 0x800000
  // the result is five zero bytes, 0x80, and two more zeros.
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
  return out;
}

// Runs the jobs concurrently on the caller's executor and returns when the last has ended. Pass at
// least one job: done is set only when a job finishes, so an empty list would wait forever.
Awaitable<void> RunAll(std::vector<std::function<Awaitable<void>()>> jobs) {
  auto ex = co_await asio::this_coro::executor;
  auto remaining = std::make_shared<std::size_t>(jobs.size());
  auto done = std::make_shared<Event>();
  for (auto& j : jobs) {
    // The handler counts down whether the job succeeded or threw, so one failure is reported
    // without leaving RunAll waiting. The counter is a plain integer, which requires that the
    // handlers never run in parallel.
    asio::co_spawn(ex, std::move(j), [remaining, done](std::exception_ptr e) {
      if (e) {
        try {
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

TEST_P(YamuxInterop, ManyConcurrentEchoStreamsWithHalfClose) {
  RunAsync(io_, [&]() -> Awaitable<void> {
    co_await Connect(Quiet());
    std::vector<std::function<Awaitable<void>()>> jobs;
    for (int i = 0; i < 64; ++i) {
      // i is captured by value because the job runs after the loop has moved on.
      jobs.push_back([this, i]() -> Awaitable<void> {
        auto s = co_await Command("E");
        const std::size_t size = 1000 + static_cast<std::size_t>(i) * 9973;  // up to ~630 KB, past the window
        std::string sent;
        std::string echoed_sha;
        std::size_t echoed = 0;
        // Sending and reading must overlap. If all was sent before the first read, the unread echo
        // would fill our window, the peer would stop reading, and our send would stall. The two
        // sides may capture locals by reference because RunAll is awaited in this scope.
        std::vector<std::function<Awaitable<void>()>> sides;
        sides.push_back([&]() -> Awaitable<void> {
          auto sha = co_await test::SendPattern(*s, size);
          EXPECT_TRUE(sha.ok()) << sha.error().text();
          if (sha) sent = *sha;
          s->CloseWrite();  // the peer's echo ends when it sees our FIN
        });
        sides.push_back([&]() -> Awaitable<void> {
          auto got = co_await test::ReadAllHashed(*s);
          EXPECT_TRUE(got.ok()) << got.error().text();
          if (got) echoed_sha = got->sha, echoed = got->bytes;
        });
        co_await RunAll(std::move(sides));
        EXPECT_EQ(echoed, size);
        EXPECT_EQ(echoed_sha, sent);
      });
    }
    co_await RunAll(std::move(jobs));
    EXPECT_FALSE(session_->IsClosed());
  }, 60s);
}

TEST_P(YamuxInterop, LargeTransfersBothWaysWithKeepAlive) {
  // 64 MiB each way at once, with the tunnel's 6 MiB window on our side and
  // keep-alive pings flowing both ways during the transfer.
  RunAsync(io_, [&]() -> Awaitable<void> {
    Config cfg = TunnelConfig(1s, nullptr);
    cfg.keepalive_interval = 10ms;
    std::vector<std::string> flags;  // (a braced list inside co_await trips GCC 12)
    flags.push_back("-keepalive=10ms");
    // 6291456 is 6 * 1024 * 1024, so the peer's window matches ours.
    flags.push_back("-window=6291456");
    co_await Connect(cfg, flags);
    std::string upload_sha, upload_answer;
    test::Received download;
    // The expected hash comes from our own generator, so the download is checked against something
    // the peer did not supply.
    const std::string download_want = PatternSha(kSize);
    std::vector<std::function<Awaitable<void>()>> jobs;
    jobs.push_back([&]() -> Awaitable<void> {
      auto s = co_await Command("H");
      auto sha = co_await test::SendPattern(*s, kSize);
      EXPECT_TRUE(sha.ok());
      if (sha) upload_sha = *sha;
      s->CloseWrite();
      // The peer's answer is the hash of what it received. If this read fails, upload_answer stays
      // empty and the comparison with upload_sha below fails.
      auto answer = co_await test::ReadAll(*s);
      if (answer) upload_answer = *answer;
    });
    jobs.push_back([&]() -> Awaitable<void> {
      auto s = co_await Command("G" + BigEndian64(kSize));
      auto got = co_await test::ReadAllHashed(*s);
      EXPECT_TRUE(got.ok()) << got.error().text();
      if (got) download = *got;
    });
    co_await RunAll(std::move(jobs));
    EXPECT_EQ(upload_answer, upload_sha);
    EXPECT_EQ(download.bytes, kSize);
    EXPECT_EQ(download.sha, download_want);
    EXPECT_FALSE(session_->IsClosed()) << session_->CloseError().text();
  }, 120s);
}

TEST_P(YamuxInterop, PingsBothWays) {
  RunAsync(io_, [&]() -> Awaitable<void> {
    co_await Connect(Quiet());
    auto rtt = co_await session_->Ping();
    EXPECT_TRUE(rtt.ok()) << rtt.error().text();
    auto s = co_await Command("P");  // the peer pings us and says whether we answered
    auto answer = co_await test::ReadAll(*s);
    EXPECT_EQ(*answer, "ok");
  });
}

TEST_P(YamuxInterop, PeerOpensStreamsTowardsUs) {
  RunAsync(io_, [&]() -> Awaitable<void> {
    co_await Connect(Quiet());
    std::string cmd = "O";
    // The count follows the command as four bytes, high byte first: 50 becomes 0, 0, 0, 0x32. Only
    // the last byte is filled from kCount, so it must stay below 256.
    cmd += std::string(3, '\0');
    cmd += static_cast<char>(kCount);
    auto s = co_await Command(cmd);
    std::vector<bool> seen(kCount, false);
    std::vector<std::function<Awaitable<void>()>> jobs;
    // One accept per expected stream is pending at once. Which job gets which stream does not
    // matter, as each report carries its own number.
    for (int i = 0; i < kCount; ++i) {
      jobs.push_back([&]() -> Awaitable<void> {
        auto text = co_await NextReport();
        int n = -1;
        if (std::sscanf(text.c_str(), "stream %d", &n) == 1 && n >= 0 && n < kCount) seen[n] = true;
        else ADD_FAILURE() << "unexpected stream text: " << text;
      });
    }
    co_await RunAll(std::move(jobs));
    auto answer = co_await test::ReadAll(*s);
    EXPECT_EQ(*answer, "ok");
    // There are exactly kCount reports, so a number that came twice would leave another unmarked
    // and the count short.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kCount);
  });
}

TEST_P(YamuxInterop, GoAwayFromThePeerRefusesNewStreams) {
  RunAsync(io_, [&]() -> Awaitable<void> {
    co_await Connect(Quiet());
    // This stream has to exist before the go-away; it is used below to show that only new streams
    // are refused.
    auto open = co_await Command("E");
    auto s = co_await Command("A");
    auto answer = co_await test::ReadAll(*s);
    EXPECT_EQ(*answer, "ok");  // sent after the go-away frame on the same connection
    auto refused = co_await session_->OpenStream();
    EXPECT_TRUE(refused.error().IsSame(RemoteGoAwayError())) << refused.error().text();
    // A stream opened before still carries data.
    EXPECT_FALSE(co_await test::WriteAll(*open, "still open"));
    open->CloseWrite();
    auto echoed = co_await test::ReadAll(*open);
    EXPECT_EQ(*echoed, "still open");
  });
}

TEST_P(YamuxInterop, ResetsReachThePeer) {
  // Closing with unread data resets the stream; the peer's blocked write sees it.
  RunAsync(io_, [&]() -> Awaitable<void> {
    co_await Connect(Quiet());
    // Asks for 8 MiB and reads just 1000 bytes of it, so that Close finds unread data.
    auto s = co_await Command("G" + BigEndian64(8 << 20));
    char some[1000];
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(some), kUseTuple);
    EXPECT_FALSE(ec);
    s->Close();
    // The outcome arrives on a new stream opened by the peer, since the one that was reset can
    // carry nothing more.
    auto report = co_await NextReport();
    EXPECT_TRUE(report.starts_with("G err: ")) << report;
    EXPECT_NE(report.find("reset"), std::string::npos) << report;
  });
}

TEST_P(YamuxInterop, FinReachesThePeerAsEOF) {
  RunAsync(io_, [&]() -> Awaitable<void> {
    co_await Connect(Quiet());
    auto s = co_await Command("R");
    // WriteAll returns an error, so false means success. The peer has sent nothing on this stream,
    // so Close has no unread data and ends it with a FIN, not a reset.
    EXPECT_FALSE(co_await test::WriteAll(*s, "some bytes, then the end"));
    s->Close();
    EXPECT_EQ(co_await NextReport(), "R eof");
  });
}

TEST_P(YamuxInterop, PeerClosingTheSessionEndsOurs) {
  RunAsync(io_, [&]() -> Awaitable<void> {
    co_await Connect(Quiet());
    auto open = co_await Command("E");
    co_await Command("C");
    co_await session_->Wait();
    char buf[4];
    // Wait has returned, so the session is over. The stream left open must report an abort, not a
    // clean end of file that could pass for complete data.
    auto [ec, n] = co_await open->async_read_some(asio::buffer(buf), kUseTuple);
    EXPECT_EQ(ec, asio::error::connection_aborted);
    auto again = co_await session_->OpenStream();
    EXPECT_TRUE(again.error().IsSame(SessionShutdownError()));
  });
}

// Runs each test once per role, with RoleName giving the suffix, such as PingsBothWays/OursServer.
INSTANTIATE_TEST_SUITE_P(Roles, YamuxInterop, testing::Values(Role::kClient, Role::kServer), RoleName);

}  // namespace
}  // namespace brindlow::net::yamux
