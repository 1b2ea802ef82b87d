// The virtual network end to end, in network namespaces the test makes and removes:
// ryxs in one, and two `ryxc run` clients in two others, each with a TUN device and a
// virtual address. The owner offers an stcp proxy with the virtual_net plugin, the
// other client visits it with the visitor plugin; ping, an HTTP server and iperf3 are
// then reached across. Killing the owner cuts the link; the visitor re-registers its
// route 10 s after and traffic flows again once the owner is back. Needs root.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/fixture.h"

namespace brindlow::itest {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kOwnerAddr = "100.86.9.1";
constexpr const char* kVisitorAddr = "100.86.9.2";
constexpr int kHttpPort = 8086;
constexpr int kIperfPort = 5286;

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A named network namespace with its loopback up, removed with the object (and with it
// every device inside).
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    Sh(std::string(kIp) + " netns del " + name_);
    ok_ = Sh(std::string(kIp) + " netns add " + name_) == 0 && Sh(In() + " link set lo up") == 0;
  }
  ~Netns() { Sh(std::string(kIp) + " netns del " + name_); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // "ip -n NAME": an ip command inside.
  std::string In() const { return std::string(kIp) + " -n " + name_; }
  // The launcher that runs a program inside.
  std::vector<std::string> Exec() const { return {kIp, "netns", "exec", name_}; }

 private:
  std::string name_;
  bool ok_ = false;
};

// A veth pair between two namespaces with an address on each end.
bool Wire(const Netns& a, const std::string& a_dev, const std::string& a_addr, const Netns& b,
          const std::string& b_dev, const std::string& b_addr) {
  return Sh(a.In() + " link add " + a_dev + " type veth peer name " + b_dev + " netns " + b.name()) == 0 &&
         Sh(a.In() + " addr add " + a_addr + " dev " + a_dev) == 0 && Sh(a.In() + " link set " + a_dev + " up") == 0 &&
         Sh(b.In() + " addr add " + b_addr + " dev " + b_dev) == 0 && Sh(b.In() + " link set " + b_dev + " up") == 0;
}

std::string OwnerProxy() {
  return "[[proxies]]\n"
         "name = \"vnet-owner\"\n"
         "type = \"stcp\"\n"
         "secretKey = \"vnet-secret\"\n"
         "[proxies.plugin]\n"
         "type = \"virtual_net\"\n";
}

std::string VisitorOfOwner() {
  return "[[visitors]]\n"
         "name = \"vnet-visitor\"\n"
         "type = \"stcp\"\n"
         "serverName = \"vnet-owner\"\n"
         "secretKey = \"vnet-secret\"\n"
         "bindPort = -1\n"
         "[visitors.plugin]\n"
         "type = \"virtual_net\"\n"
         "destinationIP = \"" + std::string(kOwnerAddr) + "\"\n";
}

class VirtualNetwork : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and TUN devices";
    if (::access(kIp, X_OK) != 0) GTEST_SKIP() << "needs " << kIp << " (iproute2) to make the namespaces";
    const std::string tag = "bvn" + std::to_string(::getpid());
    server_ns_ = std::make_unique<Netns>(tag + "s");
    owner_ns_ = std::make_unique<Netns>(tag + "o");
    visitor_ns_ = std::make_unique<Netns>(tag + "v");
    ASSERT_TRUE(server_ns_->ok() && owner_ns_->ok() && visitor_ns_->ok()) << "could not make the namespaces";
    ASSERT_TRUE(Wire(*server_ns_, "to-owner", "10.201.1.1/24", *owner_ns_, "to-server", "10.201.1.2/24"));
    ASSERT_TRUE(Wire(*server_ns_, "to-visitor", "10.201.2.1/24", *visitor_ns_, "to-server", "10.201.2.2/24"));
  }
  void TearDown() override {
    EndToEnd::TearDown();
    // The programs inside go before their namespaces.
    others_.clear();
    clients_.clear();
    servers_.clear();
    visitor_ns_.reset();
    owner_ns_.reset();
    server_ns_.reset();
  }

  ClientOptions Node(const char* server_addr, const char* vaddr) {
    ClientOptions o;
    o.server_addr = server_addr;
    o.server_port = server_port_;
    o.extra = "featureGates = { VirtualNet = true }\nvirtualNet.address = \"" + std::string(vaddr) + "/24\"\n";
    return o;
  }
  Client& StartOwner(const std::string& name) {
    auto o = Node("10.201.1.1", kOwnerAddr);
    o.proxies = {OwnerProxy()};
    return StartClient({o}, name, owner_ns_->Exec());
  }
  // A program inside a namespace, shown on failure.
  Process& Run(const Netns& ns, const std::string& name, std::vector<std::string> argv) {
    auto full = ns.Exec();
    full.insert(full.end(), argv.begin(), argv.end());
    others_.push_back(std::make_unique<Process>(name, full));
    Watch(*others_.back());
    return *others_.back();
  }
  // Runs to its end (bounded) and returns its wait status; -1 when it did not end.
  int RunToEnd(const Netns& ns, const std::string& name, std::vector<std::string> argv,
               std::chrono::milliseconds limit = 30s) {
    auto& p = Run(ns, name, std::move(argv));
    auto status = p.WaitExit(limit);
    if (!status) p.Signal(SIGKILL);
    return status.value_or(-1);
  }
  bool Ping(const std::string& name, int count) {
    return RunToEnd(*visitor_ns_, name,
                    {"/usr/bin/ping", "-n", "-c", std::to_string(count), "-i", "0.2", "-W", "2", kOwnerAddr}) == 0;
  }

  std::unique_ptr<Netns> server_ns_, owner_ns_, visitor_ns_;
  std::uint16_t server_port_ = 0;
  std::vector<std::unique_ptr<Process>> others_;
};

TEST_F(VirtualNetwork, PingHttpAndIperfAcrossAndRecoveryAfterTheLinkIsCut) {
  ServerOptions so;
  so.bind_addr = "0.0.0.0";
  so.launcher = server_ns_->Exec();
  auto& server = StartServer(so);
  server_port_ = server.bind_port();

  auto* owner = &StartOwner("ryxc-owner");
  ASSERT_TRUE(owner->process().WaitLine(Stream::kOut, "virtual network controller start..."));
  ASSERT_TRUE(server.process().WaitLine(Stream::kOut, "\"name\":\"vnet-owner\"")) << "the owner's proxy was not registered";

  // The visitor runs without CAP_NET_ADMIN: on its own it cannot make a device, and says
  // how to grant it; with a device an administrator made for it, it runs.
  auto v = Node("10.201.2.1", kVisitorAddr);
  v.proxies = {VisitorOfOwner()};
  auto unprivileged = visitor_ns_->Exec();
  unprivileged.insert(unprivileged.end(), {"/usr/bin/env", "BRINDLOW_VNET_DEVICE=ryxvnet0", "/usr/bin/setpriv",
                                            "--inh-caps=-net_admin", "--bounding-set=-net_admin"});
  auto& refused = StartClient({v}, "ryxc-unprivileged", unprivileged);
  EXPECT_EQ(refused.process().WaitExit(20s), std::optional<int>(1 << 8));
  EXPECT_TRUE(refused.process().WaitLine(Stream::kErr, "setcap cap_net_admin+ep " + RyxcPath(), 5s))
      << "no advice on granting the capability";
  ASSERT_EQ(Sh(visitor_ns_->In() + " tuntap add dev ryxvnet0 mode tun user 0"), 0);
  ASSERT_EQ(Sh(visitor_ns_->In() + " addr add " + kVisitorAddr + "/24 dev ryxvnet0"), 0);
  ASSERT_EQ(Sh(visitor_ns_->In() + " link set ryxvnet0 mtu 1420 up"), 0);
  auto& visitor = StartClient({v}, "ryxc-visitor", unprivileged);
  ASSERT_TRUE(visitor.process().WaitLine(
      Stream::kOut, "successfully registered client route for visitor [vnet-visitor]. Starting connection handler"));

  // ping: the visitor's device to the owner's address and back.
  EXPECT_TRUE(Ping("ping", 3));

  // HTTP from the visitor's namespace to a web server on the owner's virtual address.
  const std::string site = dir_.Path("site");
  ASSERT_EQ(Sh("mkdir -p " + site), 0);
  std::ofstream(site + "/hello.txt") << "hello across the virtual network\n";
  auto& web = Run(*owner_ns_, "http.server",
                  {"/usr/bin/python3", "-m", "http.server", "--bind", kOwnerAddr, "--directory", site,
                   std::to_string(kHttpPort)});
  (void)web;
  std::string body;
  for (int attempt = 0; attempt < 20 && body.empty(); ++attempt) {
    auto& curl = Run(*visitor_ns_, "curl-" + std::to_string(attempt),
                     {"/usr/bin/curl", "-sS", "--max-time", "5",
                      "http://" + std::string(kOwnerAddr) + ":" + std::to_string(kHttpPort) + "/hello.txt"});
    if (curl.WaitExit(10s).value_or(-1) == 0 && !curl.Lines(Stream::kOut).empty()) body = curl.Lines(Stream::kOut)[0];
    if (body.empty()) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(body, "hello across the virtual network");

  // iperf3 both ways, two seconds each.
  Run(*owner_ns_, "iperf3-server", {"/usr/bin/iperf3", "-s", "-B", kOwnerAddr, "-p", std::to_string(kIperfPort)});
  std::this_thread::sleep_for(300ms);
  for (const bool reverse : {false, true}) {
    std::vector<std::string> args{"/usr/bin/iperf3", "-c", kOwnerAddr, "-p", std::to_string(kIperfPort), "-t", "2",
                                  "-f", "m"};
    if (reverse) args.push_back("-R");
    const std::string name = reverse ? "iperf3-owner-to-visitor" : "iperf3-visitor-to-owner";
    auto& iperf = Run(*visitor_ns_, name, args);
    EXPECT_EQ(iperf.WaitExit(30s).value_or(-1), 0) << name;
    // The summary line may still be on its way from the reader after the exit.
    EXPECT_TRUE(iperf.WaitLine(Stream::kOut, "receiver", 5s)) << name;
  }

  // The link is cut: the owner is killed. The visitor notices and waits 10 s.
  owner->process().Signal(SIGKILL);
  owner->process().WaitExit(20s);
  ASSERT_TRUE(visitor.process().WaitLine(Stream::kOut,
                                         "detected connection closed via CloseNotifyConn for visitor [vnet-visitor]."));
  EXPECT_TRUE(visitor.process().WaitLine(Stream::kOut,
                                         "waiting 10s before attempting reconnection for visitor [vnet-visitor]..."));
  EXPECT_FALSE(Ping("ping-while-cut", 1));

  // The owner comes back; the visitor's next route carries traffic again.
  owner = &StartOwner("ryxc-owner-2");
  ASSERT_TRUE(owner->process().WaitLine(Stream::kOut, "virtual network controller start..."));
  ASSERT_TRUE(visitor.process().WaitLine(Stream::kOut, "re-establishing virtual connection for visitor [vnet-visitor]...",
                                         30s));
  bool back = false;
  for (int attempt = 0; attempt < 30 && !back; ++attempt) back = Ping("ping-after-" + std::to_string(attempt), 1);
  EXPECT_TRUE(back) << "no answer through the re-established link";
}

}  // namespace
}  // namespace brindlow::itest
