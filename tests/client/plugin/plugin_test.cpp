// The plugin registry, the listener that feeds the plugins' HTTP servers and the
// forward proxy's credential check.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/time.h"
#include "client/plugin/listener.h"
#include "client/plugin/plugin.h"
#include "client/plugin/proxy_auth.h"
#include "net/pipe.h"
#include "support/run.h"

namespace brindlow::plugin {
namespace {

using namespace std::chrono_literals;

// A plugin that does nothing but give back its name, which lets the test see what the creator was
// handed.
class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string n) : name_(std::move(n)) {}
  Error Close() override { return {}; }
  Awaitable<void> Handle(ContextPtr, ConnectionInfo) override { co_return; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// A creator's own error comes back from Create unchanged, while an unknown type gets the
// registry's message. Registering a name twice is treated as a programming error and throws
// instead of returning an error.
TEST(PluginRegistry, CreatesRegisteredTypesAndRefusesOthers) {
  Register("test_named", [](const PluginContext& ctx, const config::v1::ClientPluginOptions&)
                             -> Result<std::shared_ptr<Plugin>> {
    return std::shared_ptr<Plugin>(std::make_shared<NamedPlugin>("for " + ctx.Name));
  });
  Register("test_failing", [](const PluginContext&, const config::v1::ClientPluginOptions&)
                               -> Result<std::shared_ptr<Plugin>> { return Error::New("bad options"); });
  config::v1::Socks5PluginOptions opts;
  auto made = Create("test_named", "web", nullptr, opts);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value()->Name(), "for web");
  auto failed = Create("test_failing", "web", nullptr, opts);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "bad options");
  auto unknown = Create("nope", "web", nullptr, opts);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "plugin [nope] is not registered");
  try {
    // The name is already taken, so the null creator is of no consequence. ADD_FAILURE is reached
    // only if nothing was thrown.
    Register("test_named", nullptr);
    ADD_FAILURE() << "registered twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "plugin [test_named] is already registered");
  }
}

TEST(PluginListener, QueuesSixtyFourThenWaitsForRoom) {
  asio::io_context io;
  test::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Listener l;
    // Holds the peer of each queued connection, so that a read at that end can later show whether
    // the listener closed its side.
    std::vector<net::ConnPtr> far_ends;
    for (std::size_t i = 0; i < Listener::kQueueSize; ++i) {
      auto [a, b] = net::Pipe(ex);
      far_ends.push_back(std::move(b));
      // PutConn yields an error that tests true when the connection is refused, so false means it
      // was queued.
      EXPECT_FALSE(co_await l.PutConn(std::move(a)));
    }
    // The 65th waits until one is accepted.
    auto [a, b] = net::Pipe(ex);
    bool put = false;
    // co_spawn keeps the lambda, and with it the captured connection, until the coroutine ends. l
    // and put are captured by reference and must outlive it.
    asio::co_spawn(ex, [&l, &put, c = std::move(a)]() mutable -> Awaitable<void> {
      EXPECT_FALSE(co_await l.PutConn(std::move(c)));
      put = true;
    }, asio::detached);
    // The pause lets the spawned coroutine run up to the full queue; without it put would be false
    // merely because nothing had started.
    co_await Sleep(50ms);
    EXPECT_FALSE(put);
    // Taking one out leaves 63, so the waiting connection goes in and the queue is full again when
    // Close comes.
    auto first = co_await l.Accept();
    EXPECT_TRUE(first.ok());
    co_await Sleep(50ms);
    EXPECT_TRUE(put);

    // After Close: Accept says so, a put connection is closed and refused.
    l.Close();
    auto after = co_await l.Accept();
    EXPECT_FALSE(after.ok());
    // The ASSERT macros leave with a plain return, which a coroutine may not contain, so the early
    // exit is written out.
    if (after.ok()) co_return;
    EXPECT_EQ(after.error().text(), "listener closed");
    auto [c, d] = net::Pipe(ex);
    net::Conn* raw = c.get();
    (void)raw;
    // PutConn has taken ownership even though it refuses, so closing the connection falls to the
    // listener. The read at the far end d ends with an error as proof.
    EXPECT_TRUE(co_await l.PutConn(std::move(c)));
    char byte;
    auto [ec, n] = co_await d->async_read_some(asio::buffer(&byte, 1), kUseTuple);
    EXPECT_TRUE(ec) << "the refused connection stays open";
    // Queued connections nobody will accept are closed as well.
    auto [qec, qn] = co_await far_ends.back()->async_read_some(asio::buffer(&byte, 1), kUseTuple);
    EXPECT_TRUE(qec);
  });
}

// Credentials that decode but do not match give kFailDelayed, while a header that cannot be taken
// apart gives kFail. The word before the blank is ignored, but the blank itself is required.
// Splitting "alice:won:der" at the first colon leaves the password "won:der", which differs from
// the configured "won".
TEST(ProxyAuthCheck, SplitsDecodesAndComparesTheCredentials) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* header;
    ProxyAuth want;
  };
  // "alice:wonder", "alice:nope", "alice", "alice:won:der" in Base64.
  const Case cases[] = {
      {"nothing configured", "", "", "", ProxyAuth::kPass},
      {"match", "alice", "wonder", "Basic YWxpY2U6d29uZGVy", ProxyAuth::kPass},
      {"scheme word not checked", "alice", "wonder", "Bearer YWxpY2U6d29uZGVy", ProxyAuth::kPass},
      {"only a password configured", "", "wonder", "Basic OndvbmRlcg==", ProxyAuth::kPass},
      {"wrong password", "alice", "wonder", "Basic YWxpY2U6bm9wZQ==", ProxyAuth::kFailDelayed},
      {"password split at the first colon", "alice", "won", "Basic YWxpY2U6d29uOmRlcg==", ProxyAuth::kFailDelayed},
      {"no header", "alice", "wonder", "", ProxyAuth::kFail},
      {"no blank", "alice", "wonder", "YWxpY2U6d29uZGVy", ProxyAuth::kFail},
      {"not Base64", "alice", "wonder", "Basic %%%%", ProxyAuth::kFail},
      {"no colon", "alice", "wonder", "Basic YWxpY2U=", ProxyAuth::kFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckProxyAuth(c.user, c.password, c.header), c.want);
  }
}

}  // namespace
}  // namespace brindlow::plugin
