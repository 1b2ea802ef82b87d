// The Linux TUN device in a network namespace of the test's own (made with unshare, so
// it goes away with the process): address, MTU and link state set over rtnetlink, one
// whole packet per read and write, the text a program without CAP_NET_ADMIN gets, and
// a device made beforehand by an administrator opened by name. Needs root; skipped
// otherwise.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client/vnet/ip_net.h"
#include "client/vnet/packet.h"
#include "client/vnet/rtnetlink.h"
#include "client/vnet/tun_device.h"
#include "support/run.h"

namespace brindlow::vnet {
namespace {

using Packet = std::vector<unsigned char>;

// Moves the process into a fresh network namespace (root only).
bool EnterOwnNetns() { return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0; }

#define REQUIRE_OWN_NETNS()                                                                    \
  if (!EnterOwnNetns()) GTEST_SKIP() << "needs root to make a network namespace for the TUN device"

// Drops CAP_NET_ADMIN from this process (the uid stays), as a program without the
// capability runs.
bool DropNetAdmin() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_NET_ADMIN);
  data[0].permitted &= ~(1u << CAP_NET_ADMIN);
  data[0].inheritable &= ~(1u << CAP_NET_ADMIN);
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

// Runs fn in a child process and returns what it printed to the pipe (fn's result).
std::string InChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

int MtuOf(const std::string& name) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int r = ::ioctl(s, SIOCGIFMTU, &ifr);
  ::close(s);
  return r == 0 ? ifr.ifr_mtu : -1;
}

std::uint16_t Checksum(const unsigned char* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 UDP datagram (UDP checksum left out, as IPv4 allows).
Packet Udp(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport, const std::string& payload) {
  Packet p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<unsigned char>(p.size() >> 8);
  p[3] = static_cast<unsigned char>(p.size());
  p[8] = 64;
  p[9] = 17;
  const auto s = asio::ip::make_address_v4(src).to_bytes();
  const auto d = asio::ip::make_address_v4(dst).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  const auto sum = Checksum(p.data(), 20);
  p[10] = static_cast<unsigned char>(sum >> 8);
  p[11] = static_cast<unsigned char>(sum);
  p[20] = static_cast<unsigned char>(sport >> 8);
  p[21] = static_cast<unsigned char>(sport);
  p[22] = static_cast<unsigned char>(dport >> 8);
  p[23] = static_cast<unsigned char>(dport);
  const std::size_t ulen = 8 + payload.size();
  p[24] = static_cast<unsigned char>(ulen >> 8);
  p[25] = static_cast<unsigned char>(ulen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// A UDP socket on addr:port (port 0: any) with a receive time-out.
int UdpSocket(const char* addr, std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Sends a datagram from a socket on the device's address to a peer behind the device,
// reads it off the device, and writes the peer's answer back into the device. Returns
// "" when both ways worked, otherwise what went wrong.
std::string ExchangeThroughDevice(Device& dev, asio::io_context& io, const char* local, const char* peer) {
  const int s = UdpSocket(local, 0);
  if (s < 0) return std::string("bind on ") + local + " failed: " + std::strerror(errno);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  ::inet_pton(AF_INET, peer, &to.sin_addr);
  std::string problem;
  brindlow::test::RunAsync(io, [&]() -> Awaitable<void> {
    // The kernel may first emit packets of its own (router solicitations and the like).
    const std::string ping = "ping through the device";
    (void)::sendto(s, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    Packet buf(kDevicePacketSize);
    for (int i = 0; i < 20; ++i) {
      auto n = co_await dev.ReadPacket(buf);
      if (!n) {
        problem = "device read failed: " + n.error().text();
        co_return;
      }
      std::span<const unsigned char> p(buf.data(), *n);
      auto addrs = ParseAddrs(p);
      if (!addrs || addrs->Dst.to_string() != peer || *n != 28 + ping.size()) continue;
      if (std::string(p.begin() + 28, p.end()) != ping) problem = "payload changed on the way";
      co_return;
    }
    problem = "the datagram never came out of the device";
  });
  if (problem.empty()) {
    auto reply = Udp(peer, 9999, local, ntohs(self.sin_port), "pong");
    if (Error err = dev.WritePacket(reply)) problem = "device write failed: " + err.text();
  }
  if (problem.empty()) {
    char got[64];
    const ssize_t n = ::recv(s, got, sizeof got, 0);
    if (n != 4 || std::string(got, 4) != "pong") problem = "the answer written into the device never arrived";
  }
  ::close(s);
  return problem;
}

TEST(VnetTunDevice, CarriesWholePacketsWithTheAddressAndMtuSetOverRtnetlink) {
  REQUIRE_OWN_NETNS();
  asio::io_context io;
  auto dev = OpenTunDevice(io.get_executor(), "100.86.5.1/24", "vnt-test0");
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  EXPECT_EQ(MtuOf("vnt-test0"), kDeviceMTU);
  EXPECT_TRUE(InterfaceHasAddr("vnt-test0", *ParseCIDR("100.86.5.1/24")));
  EXPECT_FALSE(InterfaceHasAddr("vnt-test0", *ParseCIDR("100.86.5.1/16")));
  EXPECT_EQ(ExchangeThroughDevice(**dev, io, "100.86.5.1", "100.86.5.2"), "");

  // A closed device ends a pending read and refuses writes.
  (*dev)->Close();
  Packet buf(kDevicePacketSize);
  brindlow::test::RunAsync(io, [&]() -> Awaitable<void> {
    auto n = co_await (*dev)->ReadPacket(buf);
    EXPECT_FALSE(n.ok());
  });
  EXPECT_TRUE((*dev)->WritePacket(Udp("100.86.5.2", 1, "100.86.5.1", 2, "x")));
}

TEST(VnetTunDevice, TheKernelNamesTheDeviceWhenNoNameIsGiven) {
  REQUIRE_OWN_NETNS();
  asio::io_context io;
  auto dev = OpenTunDevice(io.get_executor(), "fd00:86::1/64", "");
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  EXPECT_TRUE(InterfaceHasAddr("tun0", *ParseCIDR("fd00:86::1/64")));
  EXPECT_EQ(MtuOf("tun0"), kDeviceMTU);
}

TEST(VnetTunDevice, WithoutNetAdminTheErrorSaysHowToGrantIt) {
  REQUIRE_OWN_NETNS();
  const std::string text = InChild([] {
    if (!DropNetAdmin()) return std::string("could not drop CAP_NET_ADMIN");
    asio::io_context io;
    auto dev = OpenTunDevice(io.get_executor(), "100.86.5.1/24", "");
    return dev.ok() ? std::string("opened without CAP_NET_ADMIN") : dev.error().text();
  });
  EXPECT_NE(text.find("setcap cap_net_admin+ep /"), std::string::npos) << text;
  EXPECT_NE(text.find("ip tuntap add dev ryxvnet0 mode tun user $USER"), std::string::npos) << text;
  EXPECT_NE(text.find("ip addr add 100.86.5.1/24 dev ryxvnet0"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(kDeviceNameEnv) + "=ryxvnet0"), std::string::npos) << text;
  EXPECT_NE(text.find("Operation not permitted"), std::string::npos) << text;
}

TEST(VnetTunDevice, ADeviceMadeBeforehandIsOpenedByNameWithoutNetAdmin) {
  REQUIRE_OWN_NETNS();
  // What an administrator does once: a persistent device for the user, with the address.
  ASSERT_EQ(std::system("ip tuntap add dev vnt-pre0 mode tun user 0 && ip link set vnt-pre0 up"), 0);

  // Without the address the device cannot be used, and the text says so.
  std::string text = InChild([] {
    if (!DropNetAdmin()) return std::string("could not drop CAP_NET_ADMIN");
    asio::io_context io;
    auto dev = OpenTunDevice(io.get_executor(), "100.86.6.1/24", "vnt-pre0");
    return dev.ok() ? std::string("opened a device without its address") : dev.error().text();
  });
  EXPECT_NE(text.find("configure tun device vnt-pre0"), std::string::npos) << text;
  EXPECT_NE(text.find("ip addr add 100.86.6.1/24 dev vnt-pre0"), std::string::npos) << text;

  // With the address but the default MTU of 1500, packets would not fit the buffers.
  ASSERT_EQ(std::system("ip addr add 100.86.6.1/24 dev vnt-pre0"), 0);
  text = InChild([] {
    if (!DropNetAdmin()) return std::string("could not drop CAP_NET_ADMIN");
    asio::io_context io;
    auto dev = OpenTunDevice(io.get_executor(), "100.86.6.1/24", "vnt-pre0");
    return dev.ok() ? std::string("opened a device with MTU 1500") : dev.error().text();
  });
  EXPECT_EQ(text, "tun device vnt-pre0 has MTU 1500, more than 1420: set it with \"sudo ip link set vnt-pre0 mtu 1420\"");

  ASSERT_EQ(std::system("ip link set vnt-pre0 mtu 1420"), 0);
  text = InChild([] {
    if (!DropNetAdmin()) return std::string("could not drop CAP_NET_ADMIN");
    ::setenv(kDeviceNameEnv, "vnt-pre0", 1);
    asio::io_context io;
    auto dev = OpenPlatformDevice(io.get_executor(), "100.86.6.1/24");
    if (!dev.ok()) return dev.error().text();
    return ExchangeThroughDevice(**dev, io, "100.86.6.1", "100.86.6.2");
  });
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace brindlow::vnet
