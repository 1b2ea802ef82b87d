// A service whose server drops it again and again, over real loopback sockets: every
// lost session is replaced by a new login, and what a replaced session held (its
// connector, multiplexer and buffers, its sockets) is given back once it has ended.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/task.h"
#include "client/service.h"
#include "client/test/fake_setter.h"
#include "client/test/transport_fixture.h"
#include "msg/io.h"
#include "net/tcp.h"
#include "net/yamux/session.h"
#include "support/proc_usage.h"

namespace brindlow::client {
namespace {

using namespace std::chrono_literals;
using test::Transport;

// Answers every login on the transport's server stack and keeps the session open
// until the test drops it, as a server going away would.
class DroppingServer {
 public:
  DroppingServer(asio::io_context& io, test::TransportFixture& fixture, Transport t)
      : fixture_(fixture), t_(std::move(t)), tasks_(io.get_executor(), Background()) {
    auto l = net::TcpListener::Listen(io.get_executor(), "127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().text());
    listener_.emplace(std::move(l).value());
    tasks_.Spawn("accept", [this](ContextPtr) -> Awaitable<void> {
      for (;;) {
        auto accept = listener_->Accept();
        auto conn = co_await std::move(accept);
        if (!conn) co_return;
        auto held = std::make_shared<net::ConnPtr>(std::move(conn).value());
        tasks_.Spawn("serve", [this, held](ContextPtr) { return Serve(std::move(*held)); });
      }
    });
  }

  std::uint16_t Port() const { return listener_->Port(); }
  std::size_t Logins() const { return logins_; }

  // Closes every session and connection.
  void DropAll() {
    for (auto& s : sessions_) s->Close();
    for (auto& c : conns_) c->Close();
    sessions_.clear();
    conns_.clear();
  }
  void Close() {
    listener_->Close();
    DropAll();
  }
  bool Idle() { return tasks_.Running() == 0; }

 private:
  Awaitable<void> Serve(net::ConnPtr raw) {
    // Every operand of a co_await is a named local (GCC 12 mishandles temporaries there).
    auto build = fixture_.ServerStack(t_, std::move(raw));
    auto stack = co_await std::move(build);
    if (!stack) co_return;
    net::ConnPtr conn = std::move(stack).value();
    if (t_.mux) {
      std::shared_ptr<net::yamux::Session> session = net::yamux::Session::Server(std::move(conn));
      sessions_.push_back(session);
      auto accept = session->AcceptStream();  // the control stream
      auto stream = co_await std::move(accept);
      if (!stream) co_return;
      conn = std::move(stream).value();
    }
    msg::Login login;
    auto read = msg::ReadMsgInto(*conn, login);
    if (Error err = co_await std::move(read)) co_return;
    msg::LoginResp resp;
    resp.RunID = "run-1";
    const msg::Message out{resp};
    auto write = msg::WriteMsg(*conn, out);
    if (Error err = co_await std::move(write)) co_return;
    ++logins_;
    conns_.push_back(std::move(conn));
  }

  test::TransportFixture& fixture_;
  const Transport t_;
  std::optional<net::TcpListener> listener_;
  std::vector<std::shared_ptr<net::yamux::Session>> sessions_;
  std::vector<net::ConnPtr> conns_;
  std::size_t logins_ = 0;
  TaskGroup tasks_;
};

class ServiceReconnects : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    server_.emplace(io_, fixture_, GetParam());
    auto common = std::make_shared<config::v1::ClientCommonConfig>(fixture_.Config(GetParam(), server_->Port()));
    common->LoginFailExit = false;
    common->Transport.PoolCount = 0;           // only the control connection
    common->Transport.HeartbeatInterval = -1;  // the server never answers pings
    ServiceOptions o;
    o.Common = common;
    o.connectorCreator = [this](const ContextPtr& ctx, const config::v1::ClientCommonConfig& cfg) {
      std::shared_ptr<Connector> c = NewConnector(ctx, cfg);
      connectors_.push_back(c);
      return c;
    };
    o.Ex = io_.get_executor();
    o.AuthSetter = std::make_shared<brindlow::test::FakeSetter>();
    o.clock = &clock_;
    o.uniform = [] { return 0.0; };
    svc_ = Service::NewService(std::move(o)).value();
    asio::co_spawn(io_, svc_->Run(ctx_), [this](std::exception_ptr, Error err) { result_ = std::move(err); });
  }
  void TearDown() override {
    svc_->GracefulClose(0ms);
    EXPECT_TRUE(RunUntil([&] { return result_.has_value(); })) << "the service did not stop";
    EXPECT_EQ(LiveConnectors(), 0u) << "stopped, yet a session's connector is still held";
    server_->Close();
    EXPECT_TRUE(RunUntil([&] { return server_->Idle(); }));
  }

  // Runs the loop until done() holds, moving the fake clock past every back-off wait;
  // false when that has not happened within the limit (a guard against hangs).
  template <class F>
  bool RunUntil(F done, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_for(1ms);
      if (clock_.Sleepers() > 0) clock_.Advance(1min);
    }
    return true;
  }
  // Drops the session and waits for the next one to be logged in.
  bool ForceReconnect() {
    const std::size_t before = server_->Logins();
    server_->DropAll();
    return RunUntil([&] { return server_->Logins() > before && !svc_->IsReconnecting(); });
  }
  std::size_t LiveConnectors() {
    std::erase_if(connectors_, [](const auto& w) { return w.expired(); });
    return connectors_.size();
  }

  asio::io_context io_;
  test::TransportFixture fixture_;
  FakeClock clock_{std::chrono::system_clock::time_point{} + 1000h};
  std::optional<DroppingServer> server_;
  ContextPtr ctx_ = WithCancel(Background());
  std::shared_ptr<Service> svc_;
  std::optional<Error> result_;
  std::vector<std::weak_ptr<Connector>> connectors_;  // one per login attempt
};

TEST_P(ServiceReconnects, MemoryAndDescriptorsStayFlatOverAHundredDrops) {
  ASSERT_TRUE(RunUntil([&] { return server_->Logins() == 1; })) << "no first login";
  ASSERT_TRUE(ForceReconnect());
  // Only the live session's connector stays once the replaced one has wound down.
  EXPECT_TRUE(RunUntil([&] { return LiveConnectors() == 1; }, 2s)) << LiveConnectors() << " connectors held";
  const std::size_t rss_first = brindlow::test::ResidentBytes();
  const std::size_t fds_first = brindlow::test::OpenDescriptors();

  constexpr int kDrops = 100;
  for (int i = 0; i < kDrops; ++i) ASSERT_TRUE(ForceReconnect()) << "reconnect " << i;
  EXPECT_TRUE(RunUntil([&] { return LiveConnectors() == 1; }, 2s)) << LiveConnectors() << " connectors held";
  EXPECT_TRUE(RunUntil([&] { return brindlow::test::OpenDescriptors() <= fds_first; }, 2s))
      << brindlow::test::OpenDescriptors() << " descriptors open, " << fds_first << " after the first reconnect";
  const std::size_t rss_end = brindlow::test::ResidentBytes();
  // A replaced multiplexed session alone is over 256 KiB: kept, they would add 25 MiB.
  if (brindlow::test::kResidentGrowthIsMeaningful) {
    EXPECT_LT(rss_end, rss_first + 3 * 1024 * 1024)
        << "resident memory grew by " << (rss_end - rss_first) / 1024 << " KiB over " << kDrops << " reconnects";
  }
  EXPECT_EQ(server_->Logins(), static_cast<std::size_t>(kDrops + 2));
}

INSTANTIATE_TEST_SUITE_P(Transports, ServiceReconnects,
                         testing::Values(Transport("tcp_mux", "tcp", false, false, true), Transport("tcp", "tcp"),
                                         Transport("wss_mux", "wss", false, false, true)),
                         [](const testing::TestParamInfo<Transport>& info) { return info.param.name; });

}  // namespace
}  // namespace brindlow::client
