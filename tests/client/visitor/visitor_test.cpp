// The visitor manager reconciling visitors with the configuration, and the STCP
// visitor's handshake with the server, over in-memory server connections.
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "auth/auth_key.h"
#include "client/visitor/manager.h"
#include "client/visitor/stcp_visitor.h"
#include "msg/io.h"
#include "net/layer/crypto_conn.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace brindlow::visitor {
namespace {

using namespace std::chrono_literals;

// Server connections are in-memory pipes; the test holds the server's ends.
class FakeHelper : public Helper {
 public:
  explicit FakeHelper(Executor ex) : ex_(std::move(ex)) {}
  // Each call makes a fresh pipe and queues the far end before handing back the near one, so once
  // the visitor has its connection the test can already pick up the peer. This helper has no
  // failing path.
  Awaitable<Result<net::ConnPtr>> ConnectServer() override {
    auto [client, server] = net::Pipe(ex_);
    server_ends.push_back(std::move(server));
    co_return std::move(client);
  }
  std::string RunID() override { return "run-1"; }
  // Accepts the connection and lets it go at return; the tests here hand connections over through
  // the manager's own TransferConn instead.
  Error TransferConn(const std::string&, net::ConnPtr) override { return {}; }

  // Owns the far ends in the order they were opened until NextServerEnd moves the oldest one out.
  std::deque<net::ConnPtr> server_ends;

 private:
  Executor ex_;
};

// ServerName is derived from the name, so "web" asks for "owner.web", which the tests later find
// in ProxyName. Each call returns a new object, so passing the same arguments to UpdateAll twice
// shows that an unchanged visitor is recognised by its content, not by its pointer.
std::shared_ptr<const config::v1::VisitorConfigurer> Stcp(const std::string& name, std::uint16_t port,
                                                          const std::string& secret = "sk", bool encrypt = false) {
  auto c = std::make_shared<config::v1::STCPVisitorConfig>();
  c->Name = name;
  c->Type = "stcp";
  c->ServerName = "owner." + name;
  c->SecretKey = secret;
  c->BindAddr = "127.0.0.1";
  c->BindPort = port;
  c->Transport.UseEncryption = encrypt;
  return c;
}

class VisitorTest : public ::testing::Test {
 protected:
  // The manager is already constructed here, since fixture members are initialised before SetUp
  // runs. Trace level lets the tests count log lines of every level.
  void SetUp() override {
    log::SetSink(sink);
    log::SetLevel(log::Level::Trace);
  }
  // The loop has to run once more after Close and Cancel so that the manager's coroutines can
  // finish while the members they use still exist. The sink is then replaced, which keeps later
  // log lines out of this test's capture.
  void TearDown() override {
    mgr.Close();
    ctx->Cancel();
    test::RunAsync(io, [this]() -> Awaitable<void> { co_await mgr.Wait(); });
    log::SetLevel(log::Level::Info);
    log::SetSink(std::make_shared<test::LogCapture>());
  }
  // Gives pending work up to 20 x 2 ms = 40 ms to run. The restart is needed in each round because
  // an io_context that ran out of work stays stopped, and run_for would then return at once.
  void Settle() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.run_for(2ms);
    }
  }
  // Binding port 0 makes the system choose the number; the listener is closed again so that a
  // visitor can bind that port.
  std::uint16_t FreePort() {
    auto l = net::TcpListener::Listen(io.get_executor(), "127.0.0.1", 0);
    const auto port = l->Port();
    l->Close();
    return port;
  }
  // Probes by trying to listen. The result is a temporary that ends with the return statement, so
  // the probe does not keep the port for itself.
  bool PortFree(std::uint16_t port) {
    return net::TcpListener::Listen(io.get_executor(), "127.0.0.1", port).ok();
  }
  // A user connection to the visitor's port.
  net::ConnPtr Connect(std::uint16_t port) {
    // Stays null when the dial fails, so callers assert on the returned pointer before they use
    // it.
    net::ConnPtr out;
    test::RunAsync(io, [&]() -> Awaitable<void> {
      // Named awaitables throughout: GCC 12 destroys temporaries inside a co_await operand twice.
      auto dial = net::DialTcp("127.0.0.1", port, {});
      auto c = co_await std::move(dial);
      EXPECT_TRUE(c.ok()) << c.error().text();
      if (c.ok()) out = std::move(c).value();
    });
    return out;
  }
  // Waits until the visitor has opened a server connection.
  net::ConnPtr NextServerEnd() {
    // Polls for at most 500 x 5 ms = 2.5 s and stops as soon as an end is queued; on a timeout the
    // caller gets null.
    for (int i = 0; i < 500 && helper.server_ends.empty(); ++i) {
      io.restart();
      io.run_for(5ms);
    }
    if (helper.server_ends.empty()) return nullptr;
    auto c = std::move(helper.server_ends.front());
    helper.server_ends.pop_front();
    return c;
  }

  std::shared_ptr<test::LogCapture> sink = std::make_shared<test::LogCapture>();
  asio::io_context io;
  // 1000 h after the epoch is 3600000 s, a fixed non-zero start, so the timestamp in a signed
  // request is predictable.
  FakeClock clock{std::chrono::system_clock::time_point{} + 1000h};
  ContextPtr ctx = WithCancel(Background());
  FakeHelper helper{io.get_executor()};
  // Declared last because it is built from the members above; being destroyed first, it does not
  // outlive the helper, loop or clock it was given.
  Manager mgr{ctx, std::make_shared<config::v1::ClientCommonConfig>(), helper, io.get_executor(), clock};
};

TEST_F(VisitorTest, EditReplacesOnlyChangedVisitorsAndRemovalFreesThePort) {
  const auto pa = FreePort(), pb = FreePort();
  mgr.UpdateAll({Stcp("a", pa), Stcp("b", pb)});
  Settle();
  EXPECT_EQ(mgr.Started(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sink->Count("visitor added: [a b]"), 1u) << sink->Text();
  EXPECT_FALSE(PortFree(pa));

  // Only b's secret changes: b is closed and started again, a is left alone.
  mgr.UpdateAll({Stcp("a", pa), Stcp("b", pb, "new-secret")});
  Settle();
  EXPECT_EQ(sink->Count("visitor removed: [b]"), 1u) << sink->Text();
  EXPECT_EQ(sink->Count("visitor added: [b]"), 1u) << sink->Text();
  // The pattern leaves out the closing bracket so that it would match both "[a]" and "[a b]".
  EXPECT_EQ(sink->Count("visitor removed: [a"), 0u) << sink->Text();
  EXPECT_EQ(mgr.Started(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(PortFree(pb));

  mgr.UpdateAll({Stcp("a", pa)});
  Settle();
  // The sink keeps the lines of the whole test, so the count is two: one removal from the edit and
  // one from this update.
  EXPECT_EQ(sink->Count("visitor removed: [b]"), 2u) << sink->Text();
  EXPECT_TRUE(PortFree(pb)) << "the removed visitor still listens";
  EXPECT_FALSE(PortFree(pa));
}

TEST_F(VisitorTest, AVisitorThatCannotStartIsRetriedEveryTenSeconds) {
  // Holding the port makes the visitor's own bind fail for as long as the blocker is open.
  auto blocker = net::TcpListener::Listen(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(blocker.ok());
  const auto port = blocker->Port();
  mgr.UpdateAll({Stcp("a", port)});
  Settle();
  EXPECT_TRUE(mgr.Started().empty());
  EXPECT_EQ(sink->Count("start error: "), 1u) << sink->Text();

  // At 10 s the first retry is due, and with the port still held it adds a second start error. The
  // first attempt came straight from UpdateAll, which is why "try to start" appears only once.
  clock.Advance(10s);
  Settle();
  EXPECT_EQ(sink->Count("try to start visitor [a]"), 1u) << sink->Text();
  EXPECT_EQ(sink->Count("start error: "), 2u) << sink->Text();

  blocker->Close();
  // Nine seconds after the retry, at 19 s in total, the port is free but nothing may have started
  // yet; the one further second reaches 20 s and the next retry succeeds.
  clock.Advance(9s);
  Settle();
  EXPECT_TRUE(mgr.Started().empty()) << "retried before ten seconds";
  clock.Advance(1s);
  Settle();
  EXPECT_EQ(mgr.Started(), std::vector<std::string>{"a"}) << sink->Text();
  EXPECT_EQ(sink->Count("start visitor success"), 1u);
}

TEST_F(VisitorTest, TransferToAnUnknownVisitorFails) {
  auto [a, b] = net::Pipe(io.get_executor());
  EXPECT_EQ(mgr.TransferConn("nobody", std::move(a)).text(), "visitor [nobody] not found");
}

TEST_F(VisitorTest, WithoutABindPortOnlyTransferredConnectionsAreServed) {
  const auto unused = FreePort();
  // Stcp returns a pointer to a const base, so the config is copied into a mutable object of the
  // concrete type before its port is changed.
  auto cfg = std::make_shared<config::v1::STCPVisitorConfig>(
      dynamic_cast<const config::v1::STCPVisitorConfig&>(*Stcp("inner", unused)));
  cfg->BindPort = -1;
  mgr.UpdateAll({cfg});
  Settle();
  EXPECT_EQ(mgr.Started(), std::vector<std::string>{"inner"});
  EXPECT_TRUE(PortFree(unused)) << "a visitor without a bind port listens";
  auto [user, inside] = net::Pipe(io.get_executor());
  // An Error converts to true on failure, hence ASSERT_FALSE for success. The user end stays in
  // scope, which keeps that side of the pipe open during the handshake.
  ASSERT_FALSE(mgr.TransferConn("inner", std::move(inside)));
  auto server = NextServerEnd();
  ASSERT_TRUE(server) << "the transferred connection was not carried to the server";
  test::RunAsync(io, [&]() -> Awaitable<void> {
    msg::NewVisitorConn m;
    EXPECT_FALSE(co_await msg::ReadMsgInto(*server, m));
    EXPECT_EQ(m.ProxyName, "owner.inner");
  });
}

TEST_F(VisitorTest, StcpSignsItsRequestAndClosesTheUserOnRefusal) {
  const auto port = FreePort();
  mgr.UpdateAll({Stcp("web", port, "sk")});
  Settle();
  auto user = Connect(port);
  ASSERT_TRUE(user);
  auto server = NextServerEnd();
  ASSERT_TRUE(server) << "no server connection opened";
  test::RunAsync(io, [&]() -> Awaitable<void> {
    msg::NewVisitorConn m;
    Error err = co_await msg::ReadMsgInto(*server, m);
    EXPECT_FALSE(err) << err.text();
    // The manager reads the same clock and nothing advances it here, so both sides arrive at the
    // same second and the signature can be compared exactly.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    EXPECT_EQ(m.RunID, "run-1");
    EXPECT_EQ(m.ProxyName, "owner.web");
    EXPECT_EQ(m.Timestamp, now);
    EXPECT_EQ(m.SignKey, auth::GetAuthKey("sk", now));
    msg::NewVisitorConnResp resp;
    resp.ProxyName = m.ProxyName;
    // A non-empty Error refuses the request; the relay test below accepts with an empty one.
    resp.Error = "proxy is gone";
    const msg::Message answer{resp};
    co_await msg::WriteMsg(*server, answer);
    // The user sees its connection end.
    char b[8];
    // With kUseTuple the end of the connection arrives as an error code instead of an exception,
    // so it can be checked directly.
    auto [ec, n] = co_await user->async_read_some(asio::buffer(b), kUseTuple);
    EXPECT_TRUE(ec) << "the user connection stayed open";
  });
  EXPECT_EQ(sink->Count("start new visitor connection error: proxy is gone"), 1u) << sink->Text();
}

TEST_F(VisitorTest, StcpRelaysThroughAnEncryptedServerConnectionOnceAccepted) {
  const auto port = FreePort();
  mgr.UpdateAll({Stcp("web", port, "sk", /*encrypt=*/true)});
  Settle();
  auto user = Connect(port);
  ASSERT_TRUE(user);
  auto server = NextServerEnd();
  ASSERT_TRUE(server);
  test::RunAsync(io, [&]() -> Awaitable<void> {
    msg::NewVisitorConn m;
    EXPECT_FALSE(co_await msg::ReadMsgInto(*server, m));
    EXPECT_TRUE(m.UseEncryption);
    const msg::Message answer{msg::NewVisitorConnResp{m.ProxyName, ""}};
    co_await msg::WriteMsg(*server, answer);
    // The request and its answer travel unencrypted, so the wrapper goes on only after the answer
    // is written. It uses the visitor's secret as key and takes over the connection, leaving
    // server empty.
    auto enc = net::EncryptStream(std::move(server), "sk");
    EXPECT_TRUE(enc.ok());
    auto plain = std::move(enc).value();
    const std::string hello = "hello owner";
    co_await asio::async_write(*user, asio::buffer(hello), asio::use_awaitable);
    // async_read completes only when its buffer is full, so the string is sized beforehand: 11
    // bytes for "hello owner".
    std::string got(hello.size(), '\0');
    co_await asio::async_read(*plain, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, hello);
    const std::string back = "hello visitor";
    co_await asio::async_write(*plain, asio::buffer(back), asio::use_awaitable);
    std::string got_back(back.size(), '\0');
    co_await asio::async_read(*user, asio::buffer(got_back), asio::use_awaitable);
    EXPECT_EQ(got_back, back);
  });
}

// The handshake's answer is awaited for a bounded time only: a server that takes the
// request and never answers (a stalled server, a wrong port) ends the attempt with a
// read error instead of keeping the user's connection waiting for good.
TEST_F(VisitorTest, HandshakeEndsWhenTheServerNeverAnswers) {
  auto [visitor_end, server_end] = net::Pipe(io.get_executor());
  // Stays empty when the handshake succeeds; a value names the step that failed.
  std::optional<VisitorHandshakeError> failed;
  test::RunAsync(io, [&]() -> Awaitable<void> {
    msg::NewVisitorConn m;
    m.ProxyName = "owner.web";
    auto hs = VisitorHandshake(*visitor_end, m, 300ms);
    failed = co_await std::move(hs);
  }, 10s);
  ASSERT_TRUE(failed.has_value()) << "a handshake without an answer succeeded";
  // kRead shows that sending the request worked and the wait for the answer was what ended.
  EXPECT_EQ(failed->step, VisitorHandshakeError::kRead);
  // The request did reach the server before the wait began.
  test::RunAsync(io, [&]() -> Awaitable<void> {
    msg::NewVisitorConn got;
    EXPECT_FALSE(co_await msg::ReadMsgInto(*server_end, got));
    EXPECT_EQ(got.ProxyName, "owner.web");
  });
  // The deadline does not outlive the handshake: later reads on the connection wait as long as they need.
  bool read_done = false;
  // The coroutine gets a raw pointer because visitor_end keeps ownership and is needed for the
  // Close below.
  asio::co_spawn(io, [&, c = visitor_end.get()]() -> Awaitable<void> {
    char b[1];
    co_await c->async_read_some(asio::buffer(b), kUseTuple);
    read_done = true;
  }, asio::detached);
  // Ten rounds of 50 ms allow up to 500 ms, longer than the 300 ms deadline, so a leftover timer
  // would show up as a finished read.
  for (int i = 0; i < 10; ++i) {
    io.restart();
    io.run_for(50ms);
  }
  EXPECT_FALSE(read_done) << "the handshake's deadline still applied after it ended";
  visitor_end->Close();
  // Closing ends the pending read; these rounds let the coroutine finish while read_done, which it
  // holds by reference, still exists.
  for (int i = 0; i < 20 && !read_done; ++i) {
    io.restart();
    io.run_for(10ms);
  }
}

}  // namespace
}  // namespace brindlow::visitor
