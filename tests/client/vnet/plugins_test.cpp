// The two "virtual_net" plugins over a controller with an in-memory device: the visitor
// side's pipe, route and 10-second re-registration on a fake clock, and the proxy side's
// links and Close.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/time.h"
#include "client/plugin/virtual_net.h"
#include "client/visitor/virtual_net_plugin.h"
#include "client/vnet/controller.h"
#include "client/vnet/memory_device.h"
#include "client/vnet/message.h"
#include "config/v1/visitor_plugin.h"
#include "net/pipe.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace brindlow::vnet {
namespace {

using test::IPv4Packet;
using test::Packet;
using namespace std::chrono_literals;

// The address goes into the options unchecked, so a bad one is first rejected by the plugin's
// constructor function, which is what the destination test relies on.
std::shared_ptr<const config::v1::VisitorPluginOptions> Dest(const std::string& ip) {
  auto o = std::make_shared<config::v1::VirtualNetVisitorPluginOptions>();
  o->Type = "virtual_net";
  o->DestinationIP = ip;
  return o;
}

// Everything here runs on one io_context that the test drives. The test plays the network device
// through `dev_` and the visitor through `handed_`. The plugin's delay follows `clock_`, while the
// helpers below poll with a Sleep that is not given that clock, so polling goes on while the
// plugin's time stands still.
class VnetPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink(sink_);
    // The tests wait for log text, so the level is lowered before the controller exists; a line
    // filtered out would leave LogShows polling without end.
    log::SetLevel(log::Level::Trace);
    // The opener captures `dev_`, so the device the controller opens reads and writes the same two
    // channels the test holds.
    ctrl_ = Controller::NewController(io_.get_executor(), "100.86.0.1/24", test::MemoryOpener(dev_));
    ASSERT_FALSE(ctrl_->Init());
  }
  void TearDown() override {
    log::SetLevel(log::Level::Info);
    log::SetSink(std::make_shared<brindlow::test::LogCapture>());
  }

  // `c` may be null, which stands for a client without a controller. The context holds a raw
  // pointer to `clock_` and a callback capturing `this`, so a plugin made from it must not run
  // beyond the fixture.
  visitor::PluginContext VisitorCtx(std::shared_ptr<Controller> c) {
    visitor::PluginContext p;
    p.Name = "vnet-visitor";
    p.Ctx = WithCancel(Background());
    p.VnetController = std::move(c);
    p.Ex = io_.get_executor();
    p.clock = &clock_;
    p.HandleConn = [this](net::ConnPtr c) { handed_.push_back(std::move(c)); };
    return p;
  }

  // Runs body with the controller's device loop; closes and drains everything after.
  template <class F>
  void WithRunning(F body) {
    brindlow::test::RunAsync(io_, [&]() -> Awaitable<void> {
      bool run_done = false;
      // The handler sets a flag in the coroutine's frame by reference, so the coroutine may not
      // finish before it has run; the loop at the end waits for exactly that. The result of Run
      // itself is ignored.
      asio::co_spawn(io_, ctrl_->Run(ctx_), [&](std::exception_ptr, Error) { run_done = true; });
      co_await body();
      ctrl_->Close();
      co_await ctrl_->Wait();
      while (!run_done) co_await Sleep(1ms);
    });
  }
  // Polls every millisecond and gives the io_context back in between, so the plugin and controller
  // can make progress. It has no limit of its own: a condition that stays false keeps the test
  // waiting.
  Awaitable<void> Until(std::function<bool()> cond) {
    while (!cond()) co_await Sleep(1ms);
  }
  // Counts from the start of the capture, so text logged before the call satisfies it at once and
  // a second occurrence needs a check on the count. `part` is taken by value because the lambda
  // refers to it across suspensions.
  Awaitable<void> LogShows(std::string part) {
    co_await Until([&] { return sink_->Count(part) > 0; });
  }

  // Declared first and therefore destroyed last, after the controller and the connections that use
  // its executor.
  asio::io_context io_;
  std::shared_ptr<brindlow::test::LogCapture> sink_ = std::make_shared<brindlow::test::LogCapture>();
  std::shared_ptr<test::MemoryDeviceState> dev_ = std::make_shared<test::MemoryDeviceState>();
  std::shared_ptr<Controller> ctrl_;
  ContextPtr ctx_ = WithCancel(Background());
  FakeClock clock_{std::chrono::system_clock::time_point{} + 1000h};
  // Connections in the order the plugin handed them over: index 0 is the first one, index 1 the
  // one made after the delay. Holding them here keeps them open until a test closes them.
  std::vector<net::ConnPtr> handed_;
};

TEST_F(VnetPlugins, AVisitorPluginNeedsAnIPAddressAsDestination) {
  struct Case {
    std::string ip;
    std::string error;
  };
  for (const Case& c : {Case{"", "destinationIP is required"}, Case{"nope", "invalid destination IP address [nope]"},
                        Case{"100.86.0.2/32", "invalid destination IP address [100.86.0.2/32]"}}) {
    SCOPED_TRACE(c.ip);
    auto made = visitor::NewVirtualNetPlugin(VisitorCtx(ctrl_), Dest(c.ip));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().text(), c.error);
  }
  EXPECT_TRUE(visitor::NewVirtualNetPlugin(VisitorCtx(ctrl_), Dest("fd00::2")).ok());
}

TEST_F(VnetPlugins, WithoutAControllerTheVisitorPluginDoesNothing) {
  auto made = visitor::NewVirtualNetPlugin(VisitorCtx(nullptr), Dest("100.86.0.2"));
  ASSERT_TRUE(made.ok());
  (*made)->Start();
  // Gives work that Start might have queued a chance to run; without it the empty `handed_` would
  // prove nothing.
  io_.run_for(20ms);
  EXPECT_TRUE(handed_.empty());
  EXPECT_EQ(sink_->Count("starting VirtualNetPlugin"), 0u);
  EXPECT_FALSE((*made)->Close());
}

// Follows one route through its life: registered, used both ways, lost with its connection, absent
// for 9 of the 10 seconds, back at the tenth, and removed by Close.
TEST_F(VnetPlugins, TheVisitorRouteComesBackTenSecondsAfterItsConnectionEnded) {
  auto made = visitor::NewVirtualNetPlugin(VisitorCtx(ctrl_), Dest("100.86.0.2"));
  ASSERT_TRUE(made.ok());
  auto& plugin = **made;
  const Packet out = IPv4Packet("100.86.0.1", "100.86.0.2");
  const Packet in = IPv4Packet("100.86.0.2", "100.86.0.1");
  WithRunning([&]() -> Awaitable<void> {
    plugin.Start();
    co_await Until([&] { return handed_.size() == 1; });
    EXPECT_EQ(sink_->Count("starting VirtualNetPlugin for visitor [vnet-visitor], attempting to register routes for "
                           "100.86.0.2/32"),
              1u);
    EXPECT_EQ(sink_->Count("successfully registered client route for visitor [vnet-visitor]. Starting connection "
                           "handler with CloseNotifyConn."),
              1u);
    // Both ways through the handed connection.
    dev_->emitted.TrySend(out);
    Packet got;
    // ReadMessage and WriteMessage return an Error that is true on failure, so EXPECT_FALSE here
    // means the message went through.
    EXPECT_FALSE(co_await ReadMessage(*handed_[0], got));
    EXPECT_EQ(got, out);
    EXPECT_FALSE(co_await WriteMessage(*handed_[0], in));
    auto written = co_await dev_->written.Receive();
    // A failed Receive becomes an empty packet, so the comparison fails cleanly instead of
    // dereferencing an error.
    EXPECT_EQ(written.ok() ? *written : Packet{}, in);

    // The visitor's connection ends: no route until the delay has passed.
    handed_[0]->Close();
    co_await LogShows("waiting 10s before attempting reconnection for visitor [vnet-visitor]...");
    EXPECT_EQ(sink_->Count("detected connection closed via CloseNotifyConn for visitor [vnet-visitor]."), 1u);
    // The read failure must be logged before the next packet is emitted, so that this packet meets
    // the state after the connection ended.
    co_await LogShows("client read error: ");
    dev_->emitted.TrySend(out);
    co_await LogShows("no route found for packet from 100.86.0.1 to 100.86.0.2");
    // The plugin has to be asleep on the fake clock before it moves; a delay begun after the
    // Advance would count from the later time.
    co_await Until([&] { return clock_.Sleepers() == 1; });
    clock_.Advance(9s);
    // Real time for a reconnection that comes too early to show itself: 9s have passed, and the 1s
    // below completes the 10s.
    co_await Sleep(20ms);
    EXPECT_EQ(handed_.size(), 1u);
    clock_.Advance(1s);
    co_await Until([&] { return handed_.size() == 2; });
    EXPECT_EQ(sink_->Count("re-establishing virtual connection for visitor [vnet-visitor]..."), 1u);
    dev_->emitted.TrySend(out);
    EXPECT_FALSE(co_await ReadMessage(*handed_[1], got));
    EXPECT_EQ(got, out);

    // Close takes the route away and ends the loop while it waits.
    EXPECT_FALSE(plugin.Close());
    // Checked with no co_await after Close, so the route must be gone by the time Close returns.
    EXPECT_EQ(ctrl_->clientRouter().FindConn(asio::ip::make_address("100.86.0.2")), nullptr);
    co_await LogShows("VirtualNetPlugin run loop stopping for visitor [vnet-visitor] (context cancelled while waiting).");
    // One line although the route was registered twice: the end of the first connection does not
    // write it.
    EXPECT_EQ(sink_->Count("unregistered client route for visitor [vnet-visitor]"), 1u);
    EXPECT_EQ(sink_->Count("finished cleaning up connections during close for visitor [vnet-visitor]"), 1u);
    // The handed end sees the controller's end go.
    EXPECT_TRUE(co_await ReadMessage(*handed_[1], got));
  });
}

// The clock is never advanced here, so only Close can end the wait, and the count of one shows
// that no second connection follows.
TEST_F(VnetPlugins, ClosingDuringTheDelayInterruptsIt) {
  auto made = visitor::NewVirtualNetPlugin(VisitorCtx(ctrl_), Dest("100.86.0.2"));
  ASSERT_TRUE(made.ok());
  WithRunning([&]() -> Awaitable<void> {
    (*made)->Start();
    co_await Until([&] { return handed_.size() == 1; });
    handed_[0]->Close();
    co_await Until([&] { return clock_.Sleepers() == 1; });
    (*made)->Close();
    co_await LogShows("VirtualNetPlugin reconnection delay interrupted for visitor [vnet-visitor]");
    EXPECT_EQ(handed_.size(), 1u);
  });
}

TEST_F(VnetPlugins, TheProxyPluginTurnsWorkConnectionsIntoLinksAndClosesThem) {
  config::v1::VirtualNetPluginOptions opts;
  opts.Type = "virtual_net";
  auto made = plugin::NewVirtualNetPlugin(plugin::PluginContext{"vnet-proxy", ctrl_}, opts);
  ASSERT_TRUE(made.ok());
  // A missing controller is no error at creation; it shows only when a connection is handled.
  auto without = plugin::NewVirtualNetPlugin(plugin::PluginContext{"vnet-proxy", nullptr}, opts);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ((*made)->Name(), "virtual_net");
  WithRunning([&]() -> Awaitable<void> {
    // Without a controller the connection is closed at once.
    {
      // The plugin gets one end of the pipe and the test keeps the other, so what the plugin does
      // to its end is seen as a read result on `far`.
      auto [work, far] = net::Pipe(io_.get_executor());
      plugin::ConnectionInfo info;
      info.Conn = std::move(work);
      co_await (*without)->Handle(ctx_, std::move(info));
      Packet p;
      EXPECT_TRUE(co_await ReadMessage(*far, p));
    }
    auto [work1, far1] = net::Pipe(io_.get_executor());
    auto [work2, far2] = net::Pipe(io_.get_executor());
    plugin::ConnectionInfo info1, info2;
    info1.Conn = std::move(work1);
    info2.Conn = std::move(work2);
    co_await (*made)->Handle(ctx_, std::move(info1));
    co_await (*made)->Handle(ctx_, std::move(info2));
    const Packet from_peer = IPv4Packet("100.86.0.9", "100.86.0.1");
    EXPECT_FALSE(co_await WriteMessage(*far2, from_peer));
    // Also a point of order: once the packet is out at the device, the controller has processed it
    // and the answer can be emitted.
    auto written = co_await dev_->written.Receive();
    EXPECT_EQ(written.ok() ? *written : Packet{}, from_peer);
    dev_->emitted.TrySend(IPv4Packet("100.86.0.1", "100.86.0.9"));
    Packet p;
    EXPECT_FALSE(co_await ReadMessage(*far2, p));

    // Close ends every link it holds.
    EXPECT_FALSE((*made)->Close());
    EXPECT_TRUE(co_await ReadMessage(*far1, p));
    EXPECT_TRUE(co_await ReadMessage(*far2, p));
    co_await Until([&] { return sink_->Count("server read error: ") == 2; });
  });
}

}  // namespace
}  // namespace brindlow::vnet
