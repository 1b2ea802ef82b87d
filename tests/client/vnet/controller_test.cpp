// The controller between an in-memory device and packet links over in-memory pipes:
// routing of device packets, the client and server read loops, and what a link's end
// or a malformed frame does to the routes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/time.h"
#include "base/xlog.h"
#include "client/vnet/controller.h"
#include "client/vnet/memory_device.h"
#include "client/vnet/message.h"
#include "net/pipe.h"
#include "support/co_assert.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace brindlow::vnet {
namespace {

using test::IPv4Packet;
using test::Packet;

asio::ip::address A(const char* s) { return asio::ip::make_address(s); }
// (Initializer lists inside coroutines trip GCC 12, hence these helpers.)
std::vector<IPNet> Routes(const char* host) { return std::vector<IPNet>(1, HostNet(A(host))); }
Packet Version(int v, std::size_t n) {
  Packet p(n, 1);
  p[0] = static_cast<unsigned char>(v << 4);
  return p;
}
Packet Prefix(std::uint32_t n) {
  auto p = EncodeLength(n);
  return Packet(p.begin(), p.end());
}

class VnetController : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink(sink_);
    log::SetLevel(log::Level::Trace);
    ctrl_ = Controller::NewController(io_.get_executor(), "100.86.0.1/24", test::MemoryOpener(dev_));
    ASSERT_FALSE(ctrl_->Init());
  }
  void TearDown() override {
    log::SetLevel(log::Level::Info);
    log::SetSink(std::make_shared<brindlow::test::LogCapture>());
  }

  // Runs body with the device loop running; afterwards closes the controller and
  // waits for every loop.
  template <class F>
  void WithRunning(F body) {
    brindlow::test::RunAsync(io_, [&]() -> Awaitable<void> {
      bool run_done = false;
      asio::co_spawn(io_, ctrl_->Run(ctx_), [&](std::exception_ptr, Error err) {
        run_error_ = err;
        run_done = true;
      });
      co_await body();
      ctrl_->Close();
      co_await ctrl_->Wait();
      while (!run_done) co_await Sleep(std::chrono::milliseconds(1));
    });
  }

  // A link whose far end the test holds.
  std::pair<LinkPtr, net::ConnPtr> NewLink() {
    auto [a, b] = net::Pipe(io_.get_executor());
    return {LinkPtr(std::move(a)), std::move(b)};
  }

  Awaitable<Packet> Written() {
    auto p = co_await dev_->written.Receive();
    co_return p ? *p : Packet{};
  }
  Awaitable<Packet> ReadFrom(net::Conn& c) {
    Packet p;
    Error err = co_await ReadMessage(c, p);
    EXPECT_FALSE(err) << err.text();
    co_return p;
  }
  // Waits until the log holds a line containing part (bounded by the test's limit).
  Awaitable<void> LogShows(std::string part) {
    while (sink_->Count(part) == 0) co_await Sleep(std::chrono::milliseconds(1));
  }

  asio::io_context io_;
  std::shared_ptr<brindlow::test::LogCapture> sink_ = std::make_shared<brindlow::test::LogCapture>();
  std::shared_ptr<test::MemoryDeviceState> dev_ = std::make_shared<test::MemoryDeviceState>();
  std::shared_ptr<Controller> ctrl_;
  ContextPtr ctx_ = WithCancel(Background());
  Error run_error_;
};

TEST_F(VnetController, DevicePacketsFollowTheVisitorRoutesAndTheRestIsDropped) {
  WithRunning([&]() -> Awaitable<void> {
    auto [link, far] = NewLink();
    ctrl_->RegisterClientRoute(ctx_, "visitor-a", Routes("100.86.0.2"), link);
    const Packet to_a = IPv4Packet("100.86.0.1", "100.86.0.2");
    const Packet nowhere = IPv4Packet("100.86.0.1", "100.86.0.9");
    Packet cut = to_a;
    cut.resize(19);
    dev_->emitted.TrySend(nowhere);
    dev_->emitted.TrySend(cut);
    dev_->emitted.TrySend(Version(5, 3));
    dev_->emitted.TrySend(to_a);
    // The device loop handles packets in order: once to_a arrived, the others are done.
    EXPECT_EQ(co_await ReadFrom(*far), to_a);
    EXPECT_EQ(sink_->Count("no route found for packet from 100.86.0.1 to 100.86.0.9"), 1u);
    EXPECT_EQ(sink_->Count("parse ipv4 header error: header too short"), 1u);
    EXPECT_EQ(sink_->Count("unknown packet, discarded(3)"), 1u);
    EXPECT_EQ(sink_->Count("100.86.0.1 >> 100.86.0.2 20/28   1234 2"), 1u);
    EXPECT_EQ(sink_->Count("vnet read from tun [28]: RQAAHBI0QABAAAAAZFYAAWRWAAIAAAAAAAAAAA=="), 1u);

    // Removing the route by name leaves the link open but routes nothing to it.
    ctrl_->UnregisterClientRoute("visitor-a");
    dev_->emitted.TrySend(to_a);
    co_await LogShows("no route found for packet from 100.86.0.1 to 100.86.0.2");
    EXPECT_FALSE(link->IsClosed());
  });
  // The device loop ends with the device's failure when the device closes under it.
  EXPECT_TRUE(run_error_);
  EXPECT_EQ(sink_->Count("vnet read from tun error: "), 1u);
}

TEST_F(VnetController, AClientLinkFeedsTheDeviceUntilItEndsAndThenLosesItsRoute) {
  WithRunning([&]() -> Awaitable<void> {
    auto [link, far] = NewLink();
    ctrl_->RegisterClientRoute(ctx_, "visitor-a", Routes("100.86.0.2"), link);
    const Packet from_a = IPv4Packet("100.86.0.2", "100.86.0.1");
    Packet cut = from_a;
    cut.resize(12);
    co_await WriteMessage(*far, cut);
    co_await WriteMessage(*far, Version(7, 1));
    co_await WriteMessage(*far, from_a);
    EXPECT_EQ(co_await Written(), from_a);  // the two before it were skipped
    EXPECT_EQ(sink_->Count("parse ipv4 header error: header too short"), 1u);
    EXPECT_EQ(sink_->Count("unknown packet, discarded(1)"), 1u);
    EXPECT_EQ(sink_->Count("vnet write to tun (client) [28]: "), 1u);
    EXPECT_EQ(dev_->written.TryReceive(), std::nullopt);

    far->Close();
    co_await LogShows("client read error: read message length error: ");
    EXPECT_EQ(ctrl_->clientRouter().FindConn(A("100.86.0.2")), nullptr);
    EXPECT_TRUE(link->IsClosed());
  });
}

TEST_F(VnetController, RepliesGoToTheServerLinkThatSentLastFromAnAddress) {
  WithRunning([&]() -> Awaitable<void> {
    auto [first, first_far] = NewLink();
    auto [second, second_far] = NewLink();
    int closed = 0;
    ctrl_->StartServerConnReadLoop(ctx_, first, [&] { ++closed; });
    ctrl_->StartServerConnReadLoop(ctx_, second, [&] { ++closed; });
    const Packet from_peer = IPv4Packet("100.86.0.7", "100.86.0.1");
    const Packet reply = IPv4Packet("100.86.0.1", "100.86.0.7");

    co_await WriteMessage(*first_far, from_peer);
    EXPECT_EQ(co_await Written(), from_peer);
    dev_->emitted.TrySend(reply);
    EXPECT_EQ(co_await ReadFrom(*first_far), reply);

    co_await WriteMessage(*second_far, from_peer);
    EXPECT_EQ(co_await Written(), from_peer);
    dev_->emitted.TrySend(reply);
    EXPECT_EQ(co_await ReadFrom(*second_far), reply);

    // A zero-length frame ends the second link: its address is forgotten, its owner told.
    co_await asio::async_write(*second_far, asio::buffer(Prefix(0)), kUseTuple);
    co_await LogShows("server read error: message length is 0");
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(second->IsClosed());
    EXPECT_EQ(ctrl_->serverRouter().FindConn(A("100.86.0.7")), nullptr);
    dev_->emitted.TrySend(reply);
    co_await LogShows("no route found for packet from 100.86.0.1 to 100.86.0.7");

    // A frame announcing more than 1 MiB ends the first link the same way.
    co_await asio::async_write(*first_far, asio::buffer(Prefix(1048577)), kUseTuple);
    co_await LogShows("server read error: message too large: 1048577 > 1048576");
    EXPECT_EQ(closed, 2);
    EXPECT_TRUE(first->IsClosed());

    // A frame cut short by the end of the stream ends a link too.
    auto [third, third_far] = NewLink();
    ctrl_->StartServerConnReadLoop(ctx_, third, [&] { ++closed; });
    Packet cut = Prefix(40);
    cut.resize(4 + 12, 0x45);
    co_await asio::async_write(*third_far, asio::buffer(cut), kUseTuple);
    third_far->Close();
    co_await LogShows("server read error: read message data error: unexpected EOF");
    EXPECT_EQ(closed, 3);
  });
}

TEST_F(VnetController, InitReturnsTheOpenersError) {
  auto failing = Controller::NewController(io_.get_executor(), "100.86.0.1/24",
                                           [](const Executor&, const std::string& addr) -> Result<std::unique_ptr<Device>> {
                                             return Error::New("no device for " + addr);
                                           });
  EXPECT_EQ(failing->Init().text(), "no device for 100.86.0.1/24");
}

}  // namespace
}  // namespace brindlow::vnet
