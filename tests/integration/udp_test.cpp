// UDP tunnels between real ryxs and `ryxc run` processes, with real UDP peers:
// dnsmasq queried with dig through the tunnel, and a socat echo answering many users.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace brindlow::itest {
namespace {

std::string UdpProxy(const std::string& name, std::uint16_t local_port, const std::string& more = "") {
  return "[[proxies]]\n"
         "name = \"" + name + "\"\n"
         "type = \"udp\"\n"
         "localIP = \"127.0.0.1\"\n"
         "localPort = " + std::to_string(local_port) + "\n"
         "remotePort = 0\n" + more;
}

// A UDP socket of the test on loopback.
class UdpPeer {
 public:
  UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  bool SendTo(std::uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
  }
  // One datagram, or nothing within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[65536];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class UdpTunnel : public EndToEnd {
 protected:
  // Starts ryxs and a client with one udp proxy to local_port; the proxy's public port.
  std::uint16_t StartTunnel(std::uint16_t local_port, const std::string& more = "") {
    auto& server = StartServer({});
    ClientOptions co;
    co.server_port = server.bind_port();
    co.proxies = {UdpProxy("udp", local_port, more)};
    auto& client = StartClient({co});
    const auto remote = server.WaitProxyStarted("udp");
    EXPECT_NE(remote, 0) << "the udp proxy was not started";
    EXPECT_TRUE(client.WaitProxyRunning("udp"));
    return remote;
  }
  Process& Run(const std::string& name, const std::vector<std::string>& argv) {
    procs_.push_back(std::make_unique<Process>(name, argv));
    Watch(*procs_.back());
    return *procs_.back();
  }
  // dnsmasq answering every name under example.test with one address, and one large TXT record.
  Process& StartDnsmasq(std::uint16_t port, const std::string& big_txt) {
    return Run("dnsmasq", {"/usr/sbin/dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
                           "--bind-interfaces", "--port=" + std::to_string(port), "--no-resolv", "--no-hosts",
                           "--user=root", "--pid-file=", "--edns-packet-max=1400", "--address=/example.test/10.1.2.3",
                           "--txt-record=big.test," + big_txt});
  }
  std::vector<std::unique_ptr<Process>> procs_;
};

TEST_F(UdpTunnel, DnsThroughTheTunnelAnswersEveryQueryAndALargeRecord) {
  const auto dns_port = FreeUdpPort();
  // Five strings of 230 characters: an answer of about 1.2 KB, near the 1500-byte datagrams.
  std::string big_txt;
  std::string expected_strings;
  for (int i = 0; i < 5; ++i) {
    const std::string s(230, static_cast<char>('a' + i));
    big_txt += (i ? "," : "") + s;
    expected_strings += (i ? " " : "") + ("\"" + s + "\"");
  }
  StartDnsmasq(dns_port, big_txt);
  const auto remote = StartTunnel(dns_port);
  ASSERT_NE(remote, 0);

  // 500 different names in one dig run, each asked once (no retry) with a 3-second wait.
  constexpr int kQueries = 500;
  std::string batch;
  for (int i = 0; i < kQueries; ++i) batch += "name" + std::to_string(i) + ".example.test A\n";
  const auto batch_file = dir_.Write("queries.txt", batch);
  const std::vector<std::string> dig_common = {"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(remote),
                                               "+notcp", "+ignore", "+tries=1", "+timeout=3", "+noall", "+answer"};
  auto args = dig_common;
  args.insert(args.end(), {"-f", batch_file});
  auto& dig = Run("dig", args);
  ASSERT_TRUE(dig.WaitExit(120s).has_value()) << "dig did not finish";
  std::size_t answered = 0;
  std::vector<bool> seen(kQueries, false);
  for (const auto& line : dig.Lines(Stream::kOut)) {
    if (line.find("10.1.2.3") == std::string::npos) continue;
    int n = -1;
    if (std::sscanf(line.c_str(), "name%d.example.test.", &n) == 1 && n >= 0 && n < kQueries && !seen[n]) {
      seen[n] = true;
      ++answered;
    }
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(kQueries)) << "queries without an answer through the tunnel";

  auto big_args = dig_common;
  big_args.insert(big_args.end(), {"+bufsize=1400", "big.test", "TXT"});
  auto& big = Run("dig-big", big_args);
  ASSERT_TRUE(big.WaitExit(30s).has_value());
  std::string answer;
  for (const auto& line : big.Lines(Stream::kOut)) answer += line;
  EXPECT_NE(answer.find(expected_strings), std::string::npos) << "large TXT answer missing or cut: " << answer;
}

TEST_F(UdpTunnel, EachUserGetsItsOwnRepliesFromAnEchoService) {
  const auto echo_port = FreeUdpPort();
  // socat forks one child per datagram, which echoes it to its sender; -T ends the
  // child a second later.
  Run("socat", {"/usr/bin/socat", "-T", "1",
                "UDP4-RECVFROM:" + std::to_string(echo_port) + ",bind=127.0.0.1,fork", "PIPE"});
  const auto remote = StartTunnel(echo_port);
  ASSERT_NE(remote, 0);

  constexpr int kPeers = 200;
  std::vector<std::unique_ptr<UdpPeer>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<UdpPeer>());
  // Each user sends its own tag; a reply must come back to that user with that tag.
  // A datagram may be lost on the way (socat forks a child per datagram, slow on a
  // busy machine): a user asks again each round, and every round listens to all
  // users that still wait until its deadline.
  std::vector<std::string> got(kPeers);
  int waiting = kPeers;
  for (int round = 0; round < 4 && waiting > 0; ++round) {
    for (int i = 0; i < kPeers; ++i) {
      if (got[i].empty()) peers[i]->SendTo(remote, "user-" + std::to_string(i));
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (waiting > 0 && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < kPeers; ++i) {
        if (!got[i].empty()) continue;
        if (auto d = peers[i]->Receive(1ms)) {
          got[i] = *d;
          --waiting;
        }
      }
    }
  }
  int answered = 0;
  for (int i = 0; i < kPeers; ++i) {
    if (got[i].empty()) continue;
    ++answered;
    EXPECT_EQ(got[i], "user-" + std::to_string(i)) << "user " << i << " got another user's reply";
  }
  EXPECT_EQ(answered, kPeers);
}

// iperf3 in UDP mode at a fixed rate: its control connection goes through a tcp
// tunnel and its datagrams through a udp tunnel on the same public port number.
TEST_F(UdpTunnel, IperfAtAFixedRateReportsItsLoss) {
  const auto iperf_port = FreeUdpPort();
  auto& iperf_server = Run("iperf3-server", {"/usr/bin/iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port), "--forceflush"});
  // Waited for by its output: a probe connection would count as a test of its own.
  ASSERT_TRUE(iperf_server.WaitLine(Stream::kOut, "Server listening"));
  auto& server = StartServer({});
  const auto remote = FreePort();
  ClientOptions co;
  co.server_port = server.bind_port();
  co.proxies = {TcpProxy("iperf-control", iperf_port, remote),
                "[[proxies]]\nname = \"iperf-data\"\ntype = \"udp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
                    std::to_string(iperf_port) + "\nremotePort = " + std::to_string(remote) + "\n"};
  auto& client = StartClient({co});
  ASSERT_EQ(server.WaitProxyStarted("iperf-control"), remote);
  ASSERT_EQ(server.WaitProxyStarted("iperf-data"), remote);
  ASSERT_TRUE(client.WaitProxyRunning("iperf-control"));
  ASSERT_TRUE(client.WaitProxyRunning("iperf-data"));

  // Two seconds at 4 Mbit/s in 1000-byte datagrams: about a thousand datagrams.
  // iperf3 3.12 may give up its own control exchange on a busy machine ("unable to
  // read from stream socket: Resource temporarily unavailable") before any datagram
  // is sent; such a run says nothing of the tunnel and is tried once more.
  std::string json;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto& iperf = Run("iperf3-" + std::to_string(attempt),
                      {"/usr/bin/iperf3", "-c", "127.0.0.1", "-p", std::to_string(remote), "-u", "-b", "4M", "-l",
                       "1000", "-t", "2", "-J"});
    const auto status = iperf.WaitExit(60s);
    ASSERT_TRUE(status.has_value()) << "iperf3 did not finish";
    // Its output may still be on the way from the pipe: read until the stream ends.
    iperf.WaitLineWhere(Stream::kOut, [](const std::string&) { return false; }, 5s);
    json.clear();
    for (const auto& line : iperf.Lines(Stream::kOut)) json += line + "\n";
    const bool control_failed = json.find("\"intervals\":\t[]") != std::string::npos &&
                                json.find("\"error\":") != std::string::npos;
    if (!control_failed) break;
    std::cout << "iperf3 gave up before sending, tried again:\n" << json;
  }
  const auto at = json.find("\"lost_percent\":");
  ASSERT_NE(at, std::string::npos) << "no loss in iperf3's report:\n" << json;
  const double lost = std::strtod(json.c_str() + at + 15, nullptr);
  std::cout << "iperf3 -u 4 Mbit/s through the tunnel: " << lost << " % lost\n";
  // A generous bound: the tunnel carries the datagrams, whatever the machine's load.
  EXPECT_LT(lost, 50.0);
  const auto packets_at = json.find("\"packets\":");
  ASSERT_NE(packets_at, std::string::npos);
  EXPECT_GT(std::strtol(json.c_str() + packets_at + 10, nullptr, 10), 100);
}

}  // namespace
}  // namespace brindlow::itest
