// Multiplexed connections to the server before and after a login: until a client has
// logged in over one, whoever opened it is unknown, so it may not stay for long.
#include <gtest/gtest.h>

#include "msg/io.h"
#include "net/tcp.h"
#include "net/yamux/session.h"
#include "ryxs/harness.h"
#include "support/co_assert.h"
#include "support/run.h"

namespace brindlow::ryxs {
namespace {

using brindlow::test::RunAsync;
using test::Harness;
using namespace std::chrono_literals;

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Awaitable<Result<std::unique_ptr<net::yamux::Session>>> DialMux(std::uint16_t port) {
  auto c = co_await net::DialTcp("127.0.0.1", port);
  if (!c) co_return c.error();
  net::yamux::Config cfg;
  cfg.enable_keepalive = false;
  co_return net::yamux::Session::Client(std::move(c).value(), cfg);
}

// Whether the session ends within d (a bound against hangs, far above the setting).
Awaitable<bool> EndsWithin(net::yamux::Session& s, Duration d) {
  const Error err = co_await with_timeout(s.Wait(), d);
  co_return !err;
}

TEST(MuxSession, OneWithoutALoginIsClosedAfterTheSessionLoginTimeout) {
  struct Case {
    const char* name;
    // What the client does on the session instead of logging in.
    std::function<Awaitable<void>(net::yamux::Session&)> act;
  };
  const Case cases[] = {
      {"pings but opens no stream",
       [](net::yamux::Session& s) -> Awaitable<void> {
         auto rtt = co_await s.Ping();  // answered: the server runs the session
         EXPECT_TRUE(rtt.ok());
       }},
      {"opens a stream and says nothing",
       [](net::yamux::Session& s) -> Awaitable<void> {
         auto stream = co_await s.OpenStream();
         EXPECT_TRUE(stream.ok());
       }},
      {"keeps opening streams that say nothing",
       [](net::yamux::Session& s) -> Awaitable<void> {
         for (int i = 0; i < 20 && !s.IsClosed(); ++i) {
           auto stream = co_await s.OpenStream();
           if (!stream) break;
           co_await Sleep(200ms);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.cfg.SessionLoginTimeout = 1;  // the first message of each stream keeps its 10 s
    h.StartServer();
    RunAsync(h.io, [&]() -> Awaitable<void> {
      auto s = co_await DialMux(h.Port());
      CO_ASSERT_OK(s);
      auto& session = *s.value();
      auto act = c.act(session);
      co_await std::move(act);
      EXPECT_TRUE(co_await EndsWithin(session, 6s)) << "the session is still open";
      co_await h.Finish();
    });
  }
}

// Logs in over a new stream of the session; the control stream, once answered.
Awaitable<Result<net::ConnPtr>> LogIn(net::yamux::Session& session) {
  auto control = co_await session.OpenStream();
  if (!control) co_return control.error();
  // Named, not awaited inside a condition (GCC 12 mishandles that).
  auto send = test::Send(**control, msg::Message{test::SignedLogin(Harness::kToken, NowUnix())});
  const Error sent = co_await std::move(send);
  if (sent) co_return sent;
  msg::LoginResp resp;
  auto read = msg::ReadMsgInto(**control, resp);
  const Error read_err = co_await std::move(read);
  if (read_err) co_return read_err;
  if (!resp.Error.empty()) co_return Error::New(resp.Error);
  co_return std::move(control).value();
}

// Until a client has logged in, whoever opened the session gets only a few of the
// server's connection slots for streams that have not said who they are; the others
// are closed at once. A logged-in client's streams are not held to that.
TEST(MuxSession, StreamsThatSayNothingBeforeALoginTakeFewConnectionSlots) {
  constexpr std::size_t kOpened = 4 * Server::kMaxStreamsBeforeLogin;
  struct Case {
    const char* name;
    bool log_in_first;
    std::size_t slots;  // held once the server has seen every stream
  };
  const Case cases[] = {
      // The session's own slot and those of the streams let in.
      {"before a login", false, 1 + Server::kMaxStreamsBeforeLogin},
      // The session, the control and every stream.
      {"after a login", true, 2 + kOpened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.StartServer();
    RunAsync(h.io, [&]() -> Awaitable<void> {
      auto s = co_await DialMux(h.Port());
      CO_ASSERT_OK(s);
      auto& session = *s.value();
      net::ConnPtr control;
      if (c.log_in_first) {
        auto logged_in = co_await LogIn(session);
        CO_ASSERT_OK(logged_in);
        control = std::move(logged_in).value();
      }
      std::vector<net::ConnPtr> streams;
      for (std::size_t i = 0; i < kOpened; ++i) {
        auto stream = co_await session.OpenStream();
        CO_ASSERT_OK(stream);
        streams.push_back(std::move(stream).value());
      }
      auto rtt = co_await session.Ping();  // answered after the server has read every SYN
      EXPECT_TRUE(rtt.ok());
      for (int i = 0; i < 500 && h.server->budget()->InUse() < c.slots; ++i) co_await Sleep(10ms);
      co_await Sleep(200ms);  // and no more come
      EXPECT_EQ(h.server->budget()->InUse(), c.slots);
      if (!c.log_in_first) {
        // The rest were closed: reading the last one ends at once.
        char b;
        auto [ec, n] = co_await streams.back()->async_read_some(asio::buffer(&b, 1), kUseTuple);
        EXPECT_EQ(ec, asio::error::eof);
      }
      co_await h.Finish();
    });
  }
}

TEST(MuxSession, ALoggedInSessionStaysUntilItsClientHasGone) {
  Harness h;
  h.cfg.SessionLoginTimeout = 1;
  h.StartServer();
  RunAsync(h.io, [&]() -> Awaitable<void> {
    auto s = co_await DialMux(h.Port());
    CO_ASSERT_OK(s);
    auto& session = *s.value();
    auto control = co_await LogIn(session);
    CO_ASSERT_OK(control);
    // Well past the time limit, the session and its control carry on.
    EXPECT_FALSE(co_await EndsWithin(session, 2500ms));
    EXPECT_EQ(h.server->ClientCount(), 1u);
    // The control ends: without a client the session is one like any other.
    (*control)->Close();
    EXPECT_TRUE(co_await EndsWithin(session, 6s)) << "the session outlived its client";
    co_await h.Finish();
  }, 30s);
}

}  // namespace
}  // namespace brindlow::ryxs
