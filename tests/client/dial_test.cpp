// The dial procedure on real loopback sockets: hook order, failures, proxy target,
// protocol errors.
#include "net/dial.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/time.h"
#include "net/dial_hooks.h"
#include "net/kcp/listener.h"
#include "net/tcp.h"
#include "net/tls_config.h"
#include "support/co_assert.h"
#include "support/run.h"

namespace brindlow::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::RunAsync;

// A hook that notes its name, the address it was given and the dial metadata it saw.
AfterHookFn Recorder(std::vector<std::string>& log, std::string name, Error fail = {}) {
  return [&log, name, fail](ContextPtr ctx, ConnPtr& conn, const std::string& address) -> Awaitable<Result<ContextPtr>> {
    log.push_back(name + " " + address + (ctx->Value(kDialMetadata) ? " meta" : ""));
    if (fail) co_return fail;
    co_return ctx;
  };
}

class DialTest : public testing::Test {
 protected:
  template <class F>
  void Run(F&& f) {
    RunAsync(io_, std::forward<F>(f));
  }
  asio::io_context io_;
};

TEST_F(DialTest, HooksRunByPriorityThenOrderAdded) {
  Run([&]() -> Awaitable<void> {
    auto listener = TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    const std::string address = "127.0.0.1:" + std::to_string(listener->Port());
    std::vector<std::string> log;
    DialSettings s;
    s.AddAfterHook(kHighestHookPriority, "last", Recorder(log, "last"));
    s.AddAfterHook(10, "a", Recorder(log, "a"));
    s.AddAfterHook(0, "first", Recorder(log, "first"));
    s.AddAfterHook(10, "b", Recorder(log, "b"));
    s.before_hooks.push_back([&](ContextPtr ctx, const std::string& addr) {
      log.push_back("before " + addr + (ctx->Value(kDialMetadata) ? " meta" : ""));
      return ctx;
    });
    auto conn = co_await Dial(Background(), address, s);
    CO_ASSERT_OK(conn);
    auto accepted = co_await listener->Accept();
    EXPECT_TRUE(accepted.ok());
    EXPECT_EQ(log, (std::vector<std::string>{"before " + address + " meta", "first " + address + " meta",
                                             "a " + address + " meta", "b " + address + " meta",
                                             "last " + address + " meta"}));
  });
}

TEST_F(DialTest, FailingHookClosesTheConnectionAndStopsTheChain) {
  Run([&]() -> Awaitable<void> {
    auto listener = TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    const std::string address = "127.0.0.1:" + std::to_string(listener->Port());
    std::vector<std::string> log;
    DialSettings s;
    s.AddAfterHook(1, "wrap", [](ContextPtr ctx, ConnPtr& conn, const std::string&) -> Awaitable<Result<ContextPtr>> {
      co_await asio::async_write(*conn, asio::buffer("x", 1), asio::use_awaitable);
      co_return ctx;
    });
    s.AddAfterHook(2, "fails", Recorder(log, "fails", Error::New("handshake refused")));
    s.AddAfterHook(3, "never", Recorder(log, "never"));
    auto [dialed, accepted] = co_await (Dial(Background(), address, s) && listener->Accept());
    CO_ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().text(), "handshake refused");
    EXPECT_EQ(log.size(), 1u);
    CO_ASSERT_OK(accepted);
    // The server sees the byte the first hook wrote, then the end: the dial closed it.
    char buf[2];
    auto [ec, n] = co_await asio::async_read(**accepted, asio::buffer(buf), kUseTuple);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ec, asio::error::eof);
  });
}

TEST_F(DialTest, ProxyAddressIsDialledAndHooksStillTargetTheServer) {
  Run([&]() -> Awaitable<void> {
    auto proxy = TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    std::vector<std::string> log;
    DialSettings s;
    s.proxy_type = "http";
    s.proxy_address = "127.0.0.1:" + std::to_string(proxy->Port());
    s.AddAfterHook(0, "proxy", Recorder(log, "proxy"));
    auto [dialed, accepted] = co_await (Dial(Background(), "tunnel.example:7000", s) && proxy->Accept());
    EXPECT_TRUE(dialed.ok()) << dialed.error().text();
    EXPECT_TRUE(accepted.ok());
    EXPECT_EQ(log, std::vector<std::string>{"proxy tunnel.example:7000 meta"});
  });
}

TEST_F(DialTest, RefusedSettings) {
  struct Case {
    const char* protocol;
    const char* proxy_type;
    const char* want;
  };
  for (const Case& c : {Case{"quux", "", "unsupport protocol: quux"},
                        Case{"tcp", "ftp", "ProxyType must be http or socks5 or ntlm, not [ftp]"}}) {
    SCOPED_TRACE(c.protocol);
    Run([&]() -> Awaitable<void> {
      DialSettings s;
      s.protocol = c.protocol;
      if (*c.proxy_type) {
        s.proxy_type = c.proxy_type;
        s.proxy_address = "127.0.0.1:1";
      }
      auto r = co_await Dial(Background(), "127.0.0.1:1", s);
      CO_ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want);
    });
  }
}

// Over KCP the marker byte comes first on the session, then the TLS handshake.
TEST_F(DialTest, KcpSessionCarriesTheFirstByteThenTheTlsHandshake) {
  Run([&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = kcp::Listener::Listen(*ex.target<NetExecutor>(), {asio::ip::make_address("127.0.0.1"), 0});
    CO_ASSERT_OK(l);
    auto listener = *l;
    auto tls = NewClientTLSConfig("", "", "", "tunnel.example");
    CO_ASSERT_OK(tls);
    DialSettings s;
    s.protocol = "kcp";
    s.timeout = std::chrono::milliseconds(1500);  // nobody answers the handshake
    s.AddAfterHook(10, "tls-first-byte", CustomFirstByteHook());
    s.AddAfterHook(kHighestHookPriority, "tls", TLSHook(*tls));
    auto server_side = [&]() -> Awaitable<std::string> {
      auto accepted = co_await listener->Accept();
      if (!accepted) co_return "accept: " + accepted.error().text();
      std::string head(3, '\0');
      co_await asio::async_read(**accepted, asio::buffer(head), asio::use_awaitable);
      co_return head;
    };
    auto [dialed, head] =
        co_await (Dial(Background(), "127.0.0.1:" + std::to_string(listener->Port()), s) && server_side());
    EXPECT_EQ(head, std::string("\x17\x16\x03")) << "the marker byte, then a TLS handshake record";
    CO_ASSERT_FALSE(dialed.ok());
    EXPECT_TRUE(dialed.error().Is(errkind::kTimeout)) << dialed.error().text();
    listener->Close();
  });
}

TEST_F(DialTest, LocalAddressIsUsedWhenUsable) {
  Run([&]() -> Awaitable<void> {
    auto listener = TcpListener::Listen(co_await asio::this_coro::executor, "0.0.0.0", 0);
    const std::string address = "127.0.0.1:" + std::to_string(listener->Port());
    for (const std::string local : {"127.0.0.2", "not-an-ip"}) {
      DialSettings s;
      s.local_ip = local;
      auto [dialed, accepted] = co_await (Dial(Background(), address, s) && listener->Accept());
      CO_ASSERT_OK(dialed);
      CO_ASSERT_OK(accepted);
      const std::string from = (*accepted)->RemoteAddr().address;
      if (local == "127.0.0.2") {
        EXPECT_TRUE(from.starts_with("127.0.0.2:")) << from;
      } else {
        EXPECT_TRUE(from.starts_with("127.0.0.1:")) << from;  // ignored, not an error
      }
    }
  });
}

// The time-out bounds the hooks as well as the connect, and only the dial: a
// connection that was set up in time lives on after the limit has passed.
TEST_F(DialTest, TimeoutBoundsTheWholeDialButNotTheConnection) {
  struct Case {
    const char* name;
    bool hook_waits;  // the hook waits for a byte the server never sends
  };
  for (const Case& c : {Case{"stuck hook", true}, Case{"quick hook", false}}) {
    SCOPED_TRACE(c.name);
    Run([&]() -> Awaitable<void> {
      auto listener = TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
      const std::string address = "127.0.0.1:" + std::to_string(listener->Port());
      DialSettings s;
      s.timeout = std::chrono::milliseconds(300);
      s.AddAfterHook(0, "hello", [wait = c.hook_waits](ContextPtr ctx, ConnPtr& conn, const std::string&)
                                     -> Awaitable<Result<ContextPtr>> {
        if (wait) {
          char b;
          auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(&b, 1), kUseTuple);
          if (ec) co_return Error::FromCode(ec);
        }
        co_return ctx;
      });
      auto [dialed, accepted] = co_await (Dial(Background(), address, s) && listener->Accept());
      CO_ASSERT_OK(accepted);
      if (c.hook_waits) {
        CO_ASSERT_FALSE(dialed.ok());
        EXPECT_EQ(dialed.error().text(), "dial " + address + ": the hello step did not finish within 300ms: i/o timeout");
        EXPECT_TRUE(dialed.error().Is(errkind::kTimeout));
        // The dial closed what it had made.
        char b;
        auto [ec, n] = co_await asio::async_read(**accepted, asio::buffer(&b, 1), kUseTuple);
        EXPECT_EQ(ec, asio::error::eof);
        co_return;
      }
      CO_ASSERT_OK(dialed);
      co_await Sleep(std::chrono::milliseconds(600));
      char b = 'x';
      auto [wec, wn] = co_await asio::async_write(**dialed, asio::buffer(&b, 1), kUseTuple);
      EXPECT_FALSE(wec) << wec.message();
      auto [rec, rn] = co_await asio::async_read(**accepted, asio::buffer(&b, 1), kUseTuple);
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_EQ(b, 'x');
      co_await asio::async_write(**accepted, asio::buffer("y", 1), kUseTuple);
      auto [back, bn] = co_await asio::async_read(**dialed, asio::buffer(&b, 1), kUseTuple);
      EXPECT_FALSE(back) << back.message();
      EXPECT_EQ(b, 'y');
    });
  }
}

TEST_F(DialTest, CancelledContextEndsTheDial) {
  Run([&]() -> Awaitable<void> {
    auto listener = TcpListener::Listen(co_await asio::this_coro::executor, "127.0.0.1", 0);
    auto ctx = WithCancel(Background());
    DialSettings s;
    // A hook that waits for data the server never sends.
    s.AddAfterHook(0, "stuck", [&](ContextPtr c, ConnPtr& conn, const std::string&) -> Awaitable<Result<ContextPtr>> {
      ctx->Cancel();
      char b;
      co_await asio::async_read(*conn, asio::buffer(&b, 1), kUseTuple);
      co_return c;
    });
    auto [dialed, accepted] = co_await (Dial(ctx, "127.0.0.1:" + std::to_string(listener->Port()), s) && listener->Accept());
    CO_ASSERT_FALSE(dialed.ok());
    EXPECT_TRUE(dialed.error().Is(errkind::kCanceled)) << dialed.error().text();
  });
}

}  // namespace
}  // namespace brindlow::net
