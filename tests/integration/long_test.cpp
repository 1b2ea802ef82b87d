// The long end-to-end runs: a 1 GiB transfer checked by SHA-256 at both ends, 200
// connections at once through one tunnel, the bandwidth limit, a refused proxy that
// is registered again after its 30 s pause, and five minutes of server restarts.
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include "support/fixture.h"
#include "support/test_data.h"

namespace brindlow::itest {
namespace {

// Bytes of a known sequence sent through a tunnel to the digest sink, which answers
// with the SHA-256 of what it received. Returns "" or what went wrong.
std::string SendAndCompareDigest(std::uint16_t port, std::uint64_t size) {
  auto s = Socket::Connect(port, "127.0.0.1", 60s);
  if (!s) return "connect failed";
  unsigned char header[8];
  for (int i = 0; i < 8; ++i) header[i] = static_cast<unsigned char>(size >> (56 - 8 * i));
  if (!s->SendAll(header, sizeof header)) return "header not sent";
  // A block whose length is no power of two, so that a chunk lost, doubled or
  // reordered anywhere in the stream changes the digest.
  const std::string block = test::PatternBytes(1024 * 1024 + 13, 5);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::uint64_t left = size;
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    EVP_DigestUpdate(md, block.data(), n);
    if (!s->SendAll(block.data(), n)) {
      EVP_MD_CTX_free(md);
      return "send failed with " + std::to_string(left) + " bytes left";
    }
    left -= n;
  }
  unsigned char mine[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, mine, &len);
  EVP_MD_CTX_free(md);
  auto theirs = s->ReadExact(32);
  if (!theirs) return "no digest came back";
  if (std::string(reinterpret_cast<char*>(mine), len) != *theirs) return "the digests differ";
  return "";
}

TEST_F(EndToEnd, OneGibibyteArrivesWithTheSameSha256) {
  LocalService sink(ServiceKind::kDigestSink);
  auto& server = StartServer({});
  ClientOptions co;
  co.server_port = server.bind_port();
  co.proxies = {TcpProxy("bulk", sink.port())};
  auto& client = StartClient({co});
  const auto remote = server.WaitProxyStarted("bulk");
  ASSERT_NE(remote, 0);
  ASSERT_TRUE(client.WaitProxyRunning("bulk"));
  EXPECT_EQ(SendAndCompareDigest(remote, std::uint64_t{1} << 30), "");
}

class ManyConnections : public EndToEnd, public testing::WithParamInterface<bool> {};

TEST_P(ManyConnections, TwoHundredAtOnceThroughOneTunnel) {
  const bool mux = GetParam();
  constexpr int kUsers = 200;
  LocalService echo(ServiceKind::kEcho);
  ServerOptions so;
  so.tcp_mux = mux;
  auto& server = StartServer(so);
  ClientOptions co;
  co.server_port = server.bind_port();
  co.tcp_mux = mux;
  co.proxies = {TcpProxy("many", echo.port())};
  StartClient({co});
  const auto remote = server.WaitProxyStarted("many");
  ASSERT_NE(remote, 0);
  ASSERT_TRUE(WaitEcho(remote));
  const std::size_t accepted_before = echo.Accepted();

  // All open before any byte is read back, each with its own payload.
  std::vector<Socket> users;
  std::vector<std::string> payloads;
  for (int i = 0; i < kUsers; ++i) {
    auto s = Socket::Connect(remote, "127.0.0.1", 30s);
    ASSERT_TRUE(s) << "connection " << i;
    payloads.push_back(test::PatternBytes(8 * 1024 + i, static_cast<std::uint32_t>(1000 + i)));
    ASSERT_TRUE(s->SendAll(payloads.back())) << "connection " << i;
    users.push_back(std::move(*s));
  }
  ASSERT_TRUE(echo.WaitAccepted(accepted_before + kUsers, 30s)) << echo.Accepted() - accepted_before;
  EXPECT_EQ(echo.Open(), static_cast<std::size_t>(kUsers));
  int wrong = 0;
  for (int i = 0; i < kUsers; ++i) {
    auto back = users[i].ReadExact(payloads[i].size());
    if (!back || *back != payloads[i]) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  users.clear();
  EXPECT_TRUE(echo.WaitOpen(0, 20s)) << echo.Open() << " local connections left open";
}

INSTANTIATE_TEST_SUITE_P(Mux, ManyConnections, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "mux" : "nomux");
                         });

TEST_F(EndToEnd, BandwidthLimitSlowsATransferDown) {
  LocalService sink(ServiceKind::kDigestSink);
  auto& server = StartServer({});
  ClientOptions co;
  co.server_port = server.bind_port();
  co.proxies = {TcpProxy("slow", sink.port(), 0, "transport.bandwidthLimit = \"256KB\"\n"
                                                 "transport.bandwidthLimitMode = \"client\"\n")};
  auto& client = StartClient({co});
  const auto remote = server.WaitProxyStarted("slow");
  ASSERT_NE(remote, 0);
  ASSERT_TRUE(client.WaitProxyRunning("slow"));
  // 1 MiB at 256 KiB/s with at most one second's worth of burst takes at least 3 s;
  // only that lower bound is checked, loosely, as a slow machine only adds time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendAndCompareDigest(remote, 1024 * 1024), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s) << "1 MiB passed a 256 KiB/s limit in "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(EndToEnd, RefusedProxyIsLoggedAndRegisteredAgainLater) {
  LocalService echo(ServiceKind::kEcho);
  const std::uint16_t allowed = FreePort();
  const std::uint16_t refused = allowed == 65535 ? allowed - 1 : allowed + 1;
  ServerOptions so;
  so.allow_ports = {allowed};
  auto& server = StartServer(so);
  ClientOptions co;
  co.server_port = server.bind_port();
  co.proxies = {TcpProxy("allowed", echo.port(), allowed), TcpProxy("refused", echo.port(), refused)};
  auto& client = StartClient({co});

  // The refusal concerns one proxy: the other carries traffic.
  EXPECT_EQ(server.WaitProxyStarted("allowed"), allowed);
  EXPECT_TRUE(WaitEcho(allowed));
  ASSERT_TRUE(client.process().WaitLine(Stream::kOut, "[refused] 隧道启动失败", 20s));
  const auto first = std::chrono::steady_clock::now();
  // Registered again after the pause that follows a start error (30 s).
  ASSERT_TRUE(client.process().WaitCount(Stream::kOut, "[refused] 隧道启动失败", 2, 60s));
  const auto pause = std::chrono::steady_clock::now() - first;
  EXPECT_GE(pause, 25s) << "retried too early";
  EXPECT_EQ(client.process().Count(Stream::kOut, "[allowed] 隧道启动失败"), 0u);
}

// The client's memory and descriptors, sampled once every replaced session has had
// time to wind down.
struct Usage {
  std::size_t rss = 0;
  std::size_t fds = 0;
};

// Five minutes of wall time: run by scripts/soak (BRINDLOW_SOAK=1), not by the everyday test command.
TEST_F(EndToEnd, ServerRestartedEveryFewSecondsForFiveMinutesLeavesTheClientFlat) {
  if (const char* on = std::getenv("BRINDLOW_SOAK"); on == nullptr || std::string_view(on) != "1") {
    GTEST_SKIP() << "a five-minute soak: run scripts/soak (or set BRINDLOW_SOAK=1)";
  }
  constexpr auto kRun = 5min;
  constexpr auto kUp = 3s;  // how long each server process lives
  LocalService echo(ServiceKind::kEcho);
  auto& server = StartServer({});
  ClientOptions co;
  co.server_port = server.bind_port();
  co.pool_count = 0;  // work connections only on demand: a steady descriptor count
  co.proxies = {TcpProxy("echo", echo.port())};
  auto& client = StartClient({co});
  ASSERT_NE(server.WaitProxyStarted("echo"), 0);

  auto sample = [&] {
    std::this_thread::sleep_for(1s);
    return Usage{client.process().ResidentBytes(), client.process().OpenDescriptors()};
  };
  const auto start = std::chrono::steady_clock::now();
  std::optional<Usage> after_first_minute;
  std::size_t restarts = 0, restarts_at_first_minute = 0;
  while (std::chrono::steady_clock::now() - start < kRun) {
    std::this_thread::sleep_for(kUp);
    server.Kill();
    server.Restart();
    ++restarts;
    // Back-off waits are at most 20 s (plus jitter): the client is back within 40 s.
    ASSERT_TRUE(client.process().WaitCount(Stream::kOut, "已登录服务端", restarts + 1, 40s))
        << "no login after restart " << restarts;
    const auto remote = server.WaitProxyStarted("echo");
    ASSERT_NE(remote, 0) << "restart " << restarts;
    ASSERT_TRUE(WaitEcho(remote)) << "no traffic after restart " << restarts;
    if (!after_first_minute && std::chrono::steady_clock::now() - start >= 1min) {
      after_first_minute = sample();
      restarts_at_first_minute = restarts;
    }
  }
  ASSERT_TRUE(after_first_minute);
  ASSERT_TRUE(echo.WaitOpen(0));
  const Usage end = sample();
  const std::size_t later = restarts - restarts_at_first_minute;
  std::cerr << "restarts: " << restarts << "; after the first minute: " << after_first_minute->rss / 1024
            << " KiB, " << after_first_minute->fds << " descriptors; at the end: " << end.rss / 1024 << " KiB, "
            << end.fds << " descriptors\n";
  ASSERT_GE(later, 10u) << "too few reconnects to tell";
  // Each session kept would hold over 256 KiB: later of them would add several MiB.
  EXPECT_LT(end.rss, after_first_minute->rss + 2 * 1024 * 1024)
      << "grew by " << (end.rss - after_first_minute->rss) / 1024 << " KiB over " << later << " reconnects";
  EXPECT_LE(end.fds, after_first_minute->fds + 2);
  EXPECT_TRUE(client.process().Running());
}

}  // namespace
}  // namespace brindlow::itest
