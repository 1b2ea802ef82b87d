/*
 * Checks how a TCP proxy on the client carries a work connection to a local service or to a
 * plugin. An in-memory pipe stands for the work connection: the test holds the server's end and
 * the proxy code gets the other. Encryption and compression have to be applied alike at both ends,
 * so the test wraps its own end with the same layers. Local services are real loopback listeners
 * whose port is written into the config before the proxy starts. The plugin case goes through the
 * registry and NewProxy, and its results come back in a global record.
 */
#include "client/proxy/tcp_proxy.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client/plugin/plugin.h"
#include "net/layer/compress_conn.h"
#include "net/layer/crypto_conn.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "support/run.h"

namespace brindlow::proxy {
namespace {

using config::v1::TCPProxyConfig;

struct Fixture {
  asio::io_context io;
  std::shared_ptr<TCPProxyConfig> cfg = std::make_shared<TCPProxyConfig>();
  std::shared_ptr<config::v1::ClientCommonConfig> common = std::make_shared<config::v1::ClientCommonConfig>();

  // The copy shares cfg and common with the fixture, so a test fills those in before the
  // connection is handled. baseCfg is a plain pointer into cfg, and the shared pointer beside it
  // keeps the object alive.
  BaseProxy Base() {
    BaseProxy b;
    b.cfg = cfg;
    b.baseCfg = cfg.get();
    b.clientCfg = common;
    b.xl = xlog::New();
    b.ctx = Background();
    return b;
  }
};

// Reads until EOF (or error) and returns what arrived.
Awaitable<std::string> ReadAll(net::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kUseTuple);
    // The bytes are added before the error is looked at, so data that arrives together with the
    // end is not lost.
    out.append(buf, n);
    if (ec) co_return out;
  }
}

// The local service: accepts one connection, records everything it reads, answers
// with "pong:" + the bytes after an optional first line.
struct LocalService {
  net::TcpListener listener;
  std::string seen;
};

// The parameters are encryption first, then compression.
class TcpWorkConn : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(TcpWorkConn, CarriesBothWaysThroughTheProxyLayers) {
  const auto [encrypt, compress] = GetParam();
  Fixture f;
  // The same text is handed to the work connection handler and to EncryptStream below; with
  // different keys the two ends could not read each other.
  f.common->Auth.Token = "s3cret";
  f.cfg->Name = "web";
  f.cfg->LocalIP = "127.0.0.1";
  f.cfg->Transport.UseEncryption = encrypt;
  f.cfg->Transport.UseCompression = compress;
  auto listener = net::TcpListener::Listen(f.io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  f.cfg->LocalPort = listener.value().Port();

  // Far larger than a single read buffer, so the layers have to carry the request in many pieces
  // without loss or change of order.
  const std::string request(100000, 'q');
  std::string local_saw, user_saw;
  test::RunAsync(f.io, [&]() -> Awaitable<void> {
    auto [server_side, client_side] = net::Pipe(f.io.get_executor());
    auto ex = co_await asio::this_coro::executor;
    // The proxy's side of the work connection.
    asio::co_spawn(ex, HandleTCPWorkConnection(f.Base(), std::move(client_side), msg::StartWorkConn{}, "s3cret"),
                   asio::detached);
    // The local service echoes a tagged answer, then closes.
    asio::co_spawn(
        ex,
        [&]() -> Awaitable<void> {
          auto c = co_await listener.value().Accept();
          if (!c.ok()) co_return;
          std::string got(request.size(), '\0');
          // Waits for exactly 100000 bytes. Reading to the end of the stream would hang, since the
          // user keeps the connection open to hear the answer. On an early end n tells how much
          // came.
          auto [ec, n] = co_await asio::async_read(*c.value(), asio::buffer(got), kUseTuple);
          local_saw = got.substr(0, n);
          std::string answer = "pong:" + std::to_string(n);
          co_await asio::async_write(*c.value(), asio::buffer(answer), kUseTuple);
          // The close travels back through the proxy and is what lets ReadAll on the user's side
          // return.
          c.value()->Close();
        },
        asio::detached);
    // The server's side applies the same layers in the same order.
    net::ConnPtr user = std::move(server_side);
    // Encryption wraps the raw pipe and compression goes on top, so written bytes are compressed
    // first and encrypted second. Swapping the two would not match the proxy's side.
    if (encrypt) user = net::EncryptStream(std::move(user), "s3cret").value();
    std::function<void()> recycle;
    if (compress) std::tie(user, recycle) = net::CompressStream(std::move(user));
    co_await asio::async_write(*user, asio::buffer(request), kUseTuple);
    user_saw = co_await ReadAll(*user);
    user->Close();
    // Called after the last use of the stream. It is empty without compression, hence the test
    // before the call.
    if (recycle) recycle();
  });
  EXPECT_EQ(local_saw, request);
  EXPECT_EQ(user_saw, "pong:100000");
}

// Two flags with two values each give four runs, from the bare pipe to both layers together.
INSTANTIATE_TEST_SUITE_P(Layers, TcpWorkConn,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST(TcpWorkConnHeader, ProxyProtocolHeaderPrecedesTheUserBytes) {
  struct Case {
    const char* version;
    std::string src_addr;
    int src_port;
    std::string want_prefix;  // empty: no header at all
  };
  const std::vector<Case> cases = {
      {"v1", "203.0.113.7", 40000, "PROXY TCP4 203.0.113.7 127.0.0.1 40000 6000\r\n"},
      {"v2", "203.0.113.7", 40000, std::string("\r\n\r\n\0\r\nQUIT\n", 12)},
      {"v1", "", 40000, ""},           // no source address: no header
      {"v1", "203.0.113.7", 0, ""},    // no source port: no header
      {"v1", "not-an-ip", 40000, ""},  // not an address: no header
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.src_addr + ":" + std::to_string(c.src_port));
    Fixture f;
    f.cfg->Name = "web";
    f.cfg->LocalIP = "127.0.0.1";
    f.cfg->Transport.ProxyProtocolVersion = c.version;
    auto listener = net::TcpListener::Listen(f.io.get_executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    f.cfg->LocalPort = listener.value().Port();
    msg::StartWorkConn m;
    m.SrcAddr = c.src_addr;
    m.SrcPort = static_cast<std::uint16_t>(c.src_port);
    m.DstPort = 6000;  // no dst_addr: 127.0.0.1 stands in
    std::string local_saw;
    test::RunAsync(f.io, [&]() -> Awaitable<void> {
      auto [server_side, client_side] = net::Pipe(f.io.get_executor());
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, HandleTCPWorkConnection(f.Base(), std::move(client_side), m, ""), asio::detached);
      // The accept completes before the user has sent anything, so the proxy has to dial the
      // service without waiting for data.
      auto local = co_await listener.value().Accept();
      co_await asio::async_write(*server_side, asio::buffer(std::string("hello")), kUseTuple);
      // Ends the user's stream. The proxy passes the end on, and without it ReadAll on the local
      // side would not return.
      server_side->Close();
      local_saw = co_await ReadAll(*local.value());
    });
    // Guards the subtraction below, which is unsigned and would wrap for a shorter string. For v1
    // the 45 bytes of header and the 5 of "hello" make 50, and the split falls at 45.
    ASSERT_TRUE(local_saw.size() >= 5);
    EXPECT_EQ(local_saw.substr(local_saw.size() - 5), "hello");
    const std::string header = local_saw.substr(0, local_saw.size() - 5);
    // An empty prefix would match any header, so the cases without one need a comparison of the
    // whole.
    if (c.want_prefix.empty()) {
      EXPECT_EQ(header, "");
    } else {
      EXPECT_EQ(header.substr(0, c.want_prefix.size()), c.want_prefix);
    }
  }
}

TEST(TcpWorkConnRefused, LocalServiceDownClosesTheWorkConnection) {
  Fixture f;
  f.cfg->Name = "web";
  f.cfg->LocalIP = "127.0.0.1";
  {
    // A port that was just free: nothing listens there now.
    auto l = net::TcpListener::Listen(f.io.get_executor(), "127.0.0.1", 0);
    f.cfg->LocalPort = l.value().Port();
    l.value().Close();
  }
  // Starts with a marker, so the empty result at the end shows that the read really finished and
  // brought nothing.
  std::string user_saw = "unset";
  test::RunAsync(f.io, [&]() -> Awaitable<void> {
    auto [server_side, client_side] = net::Pipe(f.io.get_executor());
    auto ex = co_await asio::this_coro::executor;  // no co_await beside temporaries (GCC 12)
    asio::co_spawn(ex, HandleTCPWorkConnection(f.Base(), std::move(client_side), msg::StartWorkConn{}, ""),
                   asio::detached);
    user_saw = co_await ReadAll(*server_side);
  });
  EXPECT_EQ(user_saw, "");  // closed without a byte
}

// A plugin that records what it was given and answers "plugin:" + the bytes it read.
struct Recorded {
  int created = 0, closed = 0, handled = 0;
  std::string proxy_name;
  std::optional<net::Addr> src, dst;
  std::string header;
  bool has_underlying = false;
  std::string read;
};
// The registry's creator makes the plugin out of the test's reach, so it reports here. Nothing
// resets the counts; one test uses them.
Recorded recorded;

class RecordingPlugin final : public plugin::Plugin {
 public:
  Error Close() override {
    ++recorded.closed;
    return {};
  }
  std::string Name() const override { return "test_recording"; }
  Awaitable<void> Handle(ContextPtr, plugin::ConnectionInfo info) override {
    ++recorded.handled;
    recorded.src = info.SrcAddr;
    recorded.dst = info.DstAddr;
    recorded.header = info.ProxyProtocolHeader;
    recorded.has_underlying = info.UnderlyingConn != nullptr;
    // Exactly the length of "hello". The user waits for the answer with its end open, so reading
    // to the end of the stream would hang.
    std::string got(5, '\0');
    auto [ec, n] = co_await asio::async_read(*info.Conn, asio::buffer(got), kUseTuple);
    recorded.read = got.substr(0, n);
    std::string answer = "plugin:" + recorded.read;
    co_await asio::async_write(*info.Conn, asio::buffer(answer), kUseTuple);
    // The plugin closes its own connection when it is done, and this ends the user's ReadAll.
    info.Conn->Close();
  }
};

TEST(TcpProxyPlugin, RunMakesThePluginWorkConnectionsGoToItCloseClosesIt) {
  // Registering a name twice throws, so the static makes this run once even if the test is
  // repeated in one process.
  static bool registered = [] {
    RegisterTCPFamilyProxies();
    plugin::Register("test_recording", [](const plugin::PluginContext& ctx, const config::v1::ClientPluginOptions&)
                                           -> Result<std::shared_ptr<plugin::Plugin>> {
      ++recorded.created;
      recorded.proxy_name = ctx.Name;
      return std::shared_ptr<plugin::Plugin>(std::make_shared<RecordingPlugin>());
    });
    plugin::Register("test_refusing", [](const plugin::PluginContext&, const config::v1::ClientPluginOptions&)
                                          -> Result<std::shared_ptr<plugin::Plugin>> {
      return Error::New("cannot make it");
    });
    return true;
  }();
  (void)registered;
  Fixture f;
  f.common->Auth.Token = "s3cret";
  f.cfg->Name = "web";
  f.cfg->LocalIP = "127.0.0.1";
  f.cfg->LocalPort = 1;  // never dialled while the plugin takes the connections
  f.cfg->Transport.UseEncryption = true;
  f.cfg->Transport.ProxyProtocolVersion = "v1";
  f.cfg->Plugin.Type = "test_recording";
  f.cfg->Plugin.ClientPluginOptions = std::make_shared<config::v1::Socks5PluginOptions>();

  // The kinds whose plugin cannot be made fail to start with the registry's or the
  // creator's error.
  for (auto [type, text] : {std::pair<std::string, std::string>{"nope", "plugin [nope] is not registered"},
                            {"test_refusing", "cannot make it"}}) {
    // A copy is changed, so the original config keeps its working plugin type for the main part.
    auto cfg = std::make_shared<config::v1::TCPProxyConfig>(*f.cfg);
    cfg->Plugin.Type = type;
    // NewProxy returns an object even when the plugin cannot be made; the error comes out of Run.
    // Close must also work after such a failed start.
    auto pxy = NewProxy(Background(), cfg, f.common, {});
    ASSERT_TRUE(pxy);
    EXPECT_EQ(pxy->Run().text(), text);
    pxy->Close();
  }

  auto pxy = NewProxy(Background(), f.cfg, f.common, {});
  ASSERT_TRUE(pxy);
  // An Error tests true when it holds one, so false means the start succeeded.
  ASSERT_FALSE(pxy->Run());
  EXPECT_EQ(recorded.created, 1);
  EXPECT_EQ(recorded.proxy_name, "web");
  std::string user_saw;
  test::RunAsync(f.io, [&]() -> Awaitable<void> {
    auto [server_side, client_side] = net::Pipe(f.io.get_executor());
    auto ex = co_await asio::this_coro::executor;
    msg::StartWorkConn m;
    m.SrcAddr = "203.0.113.7";
    m.SrcPort = 40000;
    m.DstPort = 6000;
    asio::co_spawn(ex, pxy->InWorkConn(std::move(client_side), m), asio::detached);
    // The server's side encrypts; the plugin reads plain bytes.
    net::ConnPtr user = net::EncryptStream(std::move(server_side), "s3cret").value();
    // The plugin records plain "hello" although these bytes cross the pipe encrypted, so the proxy
    // has removed the layer before handing the connection over.
    co_await asio::async_write(*user, asio::buffer(std::string("hello")), kUseTuple);
    user_saw = co_await ReadAll(*user);
  });
  EXPECT_EQ(user_saw, "plugin:hello");
  EXPECT_EQ(recorded.handled, 1);
  EXPECT_EQ(recorded.read, "hello");
  EXPECT_TRUE(recorded.has_underlying);
  ASSERT_TRUE(recorded.src && recorded.dst);
  EXPECT_EQ(recorded.src->address, "203.0.113.7:40000");
  EXPECT_EQ(recorded.dst->address, "127.0.0.1:6000");
  // The header is handed over as a field and not written into the stream; the plugin read "hello"
  // with nothing before it.
  EXPECT_EQ(recorded.header, "PROXY TCP4 203.0.113.7 127.0.0.1 40000 6000\r\n");
  // The plugin outlives the single work connection and is closed with the proxy, once, however
  // often Close is called.
  EXPECT_EQ(recorded.closed, 0);
  pxy->Close();
  EXPECT_EQ(recorded.closed, 1);
  pxy->Close();  // closing again closes nothing twice
  EXPECT_EQ(recorded.closed, 1);
}

}  // namespace
}  // namespace brindlow::proxy
