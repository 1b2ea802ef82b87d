// The brindlow-platform program as the client meets it: started as a process on
// free ports, asked by the real bootstrap client, its capabilities presented by
// the real tunnel client to its embedded node.
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "bootstrap/client.h"
#include "client/proxy/working_status.h"
#include "client/service.h"
#include "client/startup.h"
#include "config/service_config.h"
#include "platform_process.h"
#include "ryxs/capability.h"
#include "support/local_service.h"
#include "support/socket.h"
#include "support/temp_dir.h"

namespace brindlow::platform {
namespace {

using namespace std::chrono_literals;
using test::PlatformProcess;
using test::RunToEnd;
using tcp = asio::ip::tcp;

// The secrets test searches the program's output for both texts and the accounts file for this
// one, so neither may be a word that could turn up there for another reason, as an account name
// would.
constexpr const char* kPassword = "Pa55-word-of-demo-7731";
constexpr const char* kWrongPassword = "guessed-wrong-5519";

// Each name becomes one [[proxies]] block, so {"b", "c"} gives two. RunNode looks for the exact
// text "localPort = 9" followed by a newline when it puts in a real port, so the spelling here and
// there must agree. With remotePort 0 the test learns the port in use from the proxy_started
// event.
std::string TcpText(const std::string& user, const std::vector<std::string>& names) {
  std::string out = "user = \"" + user + "\"\n";
  for (const auto& n : names) {
    out += "\n[[proxies]]\nname = \"" + n + "\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 9\nremotePort = 0\n";
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so a caller that needs the file must
// check for something in it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends `request` as it is over TLS (the platform's CA trusted) and returns what
// came back until the server closed or `limit` bytes arrived.
std::string RawHttps(std::uint16_t port, const std::string& ca_file, const std::string& request) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(ca_file);
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> s(io, tls);
  s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.handshake(asio::ssl::stream_base::client);
  ErrorCode ec;
  asio::write(s, asio::buffer(request), ec);
  ec = {};  // an answer may have come before the server stopped reading
  std::string out;
  char buf[4096];
  // The size is tested before each read, so the result can pass the limit by part of a buffer:
  // 65535 bytes plus a full read of 4096 gives 69631. An ordinary close ends the loop as an error
  // does, which is why callers judge only the text.
  while (!ec && out.size() < 65536) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
  }
  return out;
}

class PlatformTest : public ::testing::Test {
 protected:
  ~PlatformTest() override {
    // All clients are told to close before any is waited for, so they wind down side by side. The
    // members go after this in reverse order: services_, then rt_, then proc_, which kills a
    // program still running, and dir_ last.
    for (auto& s : services_) s.svc->GracefulClose(0ms);
    for (auto& s : services_) s.done.wait_for(10s);
  }

  // add-account (or set-tunnels when password is empty) through the program itself.
  void Account(const std::string& name, const std::string& password, const std::string& config_text,
               std::vector<std::string> extra = {}) {
    // The password picks the command. An empty one means set-tunnels, which is given --config-file
    // even for an empty text; add-account with an empty text leaves the option out, which makes
    // the account without nodes that the refusal test needs.
    std::vector<std::string> args = {password.empty() ? "set-tunnels" : "add-account", "--state", state_,
                                     "--account", name};
    if (!config_text.empty() || password.empty()) {
      args.push_back("--config-file");
      // The counter gives each call its own file, so a second text for the same account does not
      // overwrite the first.
      args.push_back(dir_.Write("text-" + name + std::to_string(edits_++) + ".toml", config_text));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::map<std::string, std::string> env;
    if (!password.empty()) env["PLATFORM_PASSWORD"] = password;
    // A fatal failure here leaves only this helper; the test that called it goes on.
    ASSERT_EQ(RunToEnd(args, env), 0) << "brindlow-platform " << args[0] << " " << name;
  }

  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--state", state_};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<PlatformProcess>(args, dir_.Path("stderr.log"));
    // The first line of standard output has to be the ready event. Endpoint, NodePort and
    // NewClient read their addresses, ports and paths from it, so none of them can be used before
    // Start.
    const std::string line = proc_->ReadLine();
    auto v = json::Parse(line);
    ASSERT_TRUE(v && v->is_object() && (*v)["event"] == "ready") << "ready line: " << line << "\n"
                                                                   << proc_->AllOutput();
    ready_ = *v;
  }

  std::string Endpoint(const char* key = "endpoint") { return ready_[key].get<std::string>(); }
  int NodePort(const char* key = "bind_port") { return ready_["nodes"][0][key].get<int>(); }

  std::shared_ptr<bootstrap::Client> NewClient() {
    bootstrap::HttpClient http;
    // The server's certificate comes from the platform's own CA, which no system store holds, so
    // the client has to be told to trust it.
    http.extra_ca_file = ready_["ca_file"].get<std::string>();
    auto c = bootstrap::NewClient(rt_, Endpoint(), http, 15s, "");
    EXPECT_TRUE(c.ok()) << c.error().text();
    // Null after a failure, which is why each test asserts the pointer before it uses the client.
    return c ? *c : nullptr;
  }

  Result<bootstrap::Config> Fetch(bootstrap::Client& client, const std::string& user, const std::string& password) {
    std::promise<Result<bootstrap::Config>> done;
    // The coroutine runs on the runtime's threads and refers to this frame: the client, the
    // strings and the promise. The frame must therefore stay until the coroutine has set the
    // result.
    asio::co_spawn(
        rt_.executor(),
        [&]() -> Awaitable<void> {
          auto r = co_await client.Fetch(Background(), user, password);
          done.set_value(std::move(r));
        },
        asio::detached);
    auto f = done.get_future();
    // Passing 60 s only records a failure. The get() below still blocks until the value is there,
    // so the function does not return while the coroutine is using its locals.
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }

  // The future is shared because one copy goes to the test and another into services_, and both
  // may wait on it.
  struct Running {
    std::shared_ptr<client::Service> svc;
    std::shared_future<Error> done;
  };

  // The real tunnel client for the snapshot's first node, presenting `capability`.
  // `edits` replace texts in the node's configuration first, as a client that does
  // not keep to what it was given.
  Running RunNode(const bootstrap::Config& snap, const std::string& capability, std::uint16_t local_port = 0,
                  const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    client::StartUp();
    // Throws when the snapshot has no node text, so this is for accounts with at least one node.
    std::string content = snap.Contents().at(0);
    if (local_port != 0) {
      const std::string from = "localPort = 9\n";
      // Only the first match is replaced, so of several proxies just the first gets the real port.
      // If the text is not found, find gives npos and replace throws, so a changed spelling shows
      // up at once instead of leaving port 9 in place.
      content.replace(content.find(from), from.size(), "localPort = " + std::to_string(local_port) + "\n");
    }
    // Edits run in order over the whole text, so a later one also sees what an earlier one put in.
    for (const auto& [from, to] : edits) content = ReplaceAll(content, from, to);
    auto nodes = config::serviceConfigsFromContents({content});
    if (!nodes) throw std::runtime_error(nodes.error().text());
    auto& node = nodes->at(0);
    client::ServiceOptions o;
    o.Common = std::make_shared<config::v1::ClientCommonConfig>(node.cfg);
    // The capability comes from the argument and not from the snapshot, so a test can pair a
    // genuine configuration with a forged or expired one.
    o.Common->RuntimeCapability = capability;
    o.Common->Transport.ProxyURL.clear();
    for (auto& p : node.proxyCfgs) o.ProxyCfgs.push_back(p);
    o.Ex = rt_.executor();
    o.Runtime = &rt_;
    auto svc = client::Service::NewService(std::move(o));
    if (!svc) throw std::runtime_error(svc.error().text());
    // RunNode returns while the service is still running, so the coroutine holds the service,
    // promise and context by value. The promise is shared for that reason; a local one would be
    // gone by the time Run ends.
    auto promise = std::make_shared<std::promise<Error>>();
    Running r{*svc, promise->get_future().share()};
    auto ctx = WithCancel(rt_.context());
    asio::co_spawn(
        rt_.executor(),
        [svc = r.svc, promise, ctx]() -> Awaitable<void> {
          auto run = svc->Run(ctx);
          promise->set_value(co_await std::move(run));
        },
        asio::detached);
    // The destructor closes only what is listed here, so a caller may drop the returned value and
    // the client still runs until the test is over.
    services_.push_back(r);
    return r;
  }

  // Declared before state_, whose initialiser calls dir_.Path; the order of the two must stay.
  brindlow::test::TempDir dir_;
  std::string state_ = dir_.Path("state");
  std::unique_ptr<PlatformProcess> proc_;
  json::Value ready_;
  int edits_ = 0;
  NetRuntime rt_;  // before the services: they are destroyed first, while it runs
  std::vector<Running> services_;
};

TEST_F(PlatformTest, SignInGivesASnapshotTheClientVerifies) {
  Account("demo", kPassword, TcpText("demo", {"web"}), {"--refresh-interval", "7"});
  Start({"--capability-ttl", "600"});
  EXPECT_TRUE(Endpoint().starts_with("https://127.0.0.1:"));
  EXPECT_TRUE(Endpoint().ends_with("/api/v1/ryxc/config"));
  auto client = NewClient();
  ASSERT_TRUE(client);
  // The expiry is the time of issue plus 600, and the issue falls between this reading and the one
  // taken at the check. With 1000 here, issue at 1001 and the check at 1002, the expiry 1601 lies
  // between 1600 and 1602.
  const std::int64_t before = std::time(nullptr);
  auto snap = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_EQ(snap->fetchedFromEndpoint, Endpoint());
  EXPECT_FALSE(snap->Version.empty());
  EXPECT_EQ(snap->RefreshIntervalSeconds, 7);
  // The account was made without --announce, so no other endpoint may be offered.
  EXPECT_TRUE(snap->BootstrapEndpoint.empty());
  EXPECT_TRUE(snap->RuntimeCapability.starts_with("bcap1.demo."));
  EXPECT_GE(snap->RuntimeCapabilityExpiresAt, before + 600);
  EXPECT_LE(snap->RuntimeCapabilityExpiresAt, std::time(nullptr) + 600);

  // The text is one the client takes, aimed at the embedded node.
  auto nodes = config::serviceConfigsFromContents(snap->Contents());
  ASSERT_TRUE(nodes.ok()) << nodes.error().text();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].cfg.ServerAddr, "127.0.0.1");
  EXPECT_EQ((*nodes)[0].cfg.ServerPort, NodePort());
  EXPECT_EQ((*nodes)[0].cfg.Transport.TLS.TrustedCaFile, ready_["ca_file"].get<std::string>());
  ASSERT_EQ((*nodes)[0].proxyCfgs.size(), 1u);

  // Asked again, the same accounts give the same change key.
  auto again = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // Equal keys here give the edit test its meaning: there a different key can be put down to the
  // changed tunnels and not to the mere fact of asking twice.
  EXPECT_EQ(again->ChangeKey(), snap->ChangeKey());
}

TEST_F(PlatformTest, EachNodeOfAnAccountGetsItsOwnTextAimedAtThatNode) {
  Account("demo", kPassword, TcpText("demo", {"a"}));
  // With an empty password this is set-tunnels on the account just made. It adds the text for
  // node2 and leaves the first node's text as it was, which the counts below rely on.
  Account("demo", "", TcpText("demo", {"b", "c"}), {"--node", "node2"});
  Start({"--nodes", "2"});
  ASSERT_EQ(ready_["nodes"].size(), 2u);
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto snap = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  auto nodes = config::serviceConfigsFromContents(snap->Contents());
  ASSERT_TRUE(nodes.ok()) << nodes.error().text();
  ASSERT_EQ(nodes->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*nodes)[i].cfg.ServerPort, ready_["nodes"][i]["bind_port"].get<int>()) << i;
    // The first node has one proxy (a) and the second two (b, c), so i + 1 also catches texts that
    // were swapped between the nodes.
    EXPECT_EQ((*nodes)[i].proxyCfgs.size(), i + 1) << i;
  }
  EXPECT_NE(ready_["nodes"][0]["bind_port"], ready_["nodes"][1]["bind_port"]);
}

TEST_F(PlatformTest, RefusalsCarryTheirCodesAndKinds) {
  Account("demo", kPassword, TcpText("demo", {"web"}));
  Account("idle", kPassword, "");
  Account("empty", kPassword, "user = \"empty\"\n");
  // The text is good, but Start is called without --nodes and node2 is not running, so the refusal
  // comes from the missing node and not from the account.
  Account("far", kPassword, TcpText("far", {"web"}), {"--node", "node2"});
  Start();
  auto client = NewClient();
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    std::string user, password;
    std::string code;
    bool authentication;
  };
  // A wrong password and an unknown account must give the same code, so the answer does not tell
  // which names exist. The other three sign in with the right password and fail later, which is
  // why they do not count as authentication errors.
  const std::vector<Case> cases = {
      {"wrong password", "demo", kWrongPassword, "RYXC_CONFIG_AUTH_FAILED", true},
      {"unknown account", "nobody", kPassword, "RYXC_CONFIG_AUTH_FAILED", true},
      {"account without nodes", "idle", kPassword, "RYXC_CONFIG_NO_TUNNELS", false},
      {"node without tunnels", "empty", kPassword, "RYXC_CONFIG_NO_TUNNELS", false},
      {"node that does not run", "far", kPassword, "RYXC_CONFIG_SERVER_NOT_FOUND", false},
  };
  for (const auto& c : cases) {
    auto r = Fetch(*client, c.user, c.password);
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test; the words after
    // the code are left open.
    EXPECT_EQ(r.error().text().rfind("bootstrap config service error (" + c.code + "): ", 0), 0u)
        << c.name << ": " << r.error().text();
    EXPECT_EQ(r.error().Is(bootstrap::kAuthenticationError), c.authentication) << c.name;
    EXPECT_FALSE(r.error().Is(bootstrap::kRetryableError)) << c.name;
  }
  EXPECT_TRUE(Fetch(*client, "demo", kPassword).ok()) << "two failures do not lock anyone out";
}

TEST_F(PlatformTest, RepeatedFailuresForOneAccountAreRateLimited) {
  Account("demo", kPassword, TcpText("demo", {"web"}));
  Account("other", kPassword, TcpText("other", {"web"}));
  Start();
  auto client = NewClient();
  ASSERT_TRUE(client);
  // All five failures still get the plain authentication answer. The limit shows only from the
  // sixth request on, which is why the next one uses the right password.
  for (int i = 0; i < 5; ++i) {
    auto r = Fetch(*client, "demo", kWrongPassword);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(bootstrap::kAuthenticationError)) << "failure " << i << ": " << r.error().text();
  }
  // Now even the right password waits from this address: guessing on is pointless.
  // The client takes the answer as one to retry later, not as a final refusal.
  auto limited = Fetch(*client, "demo", kPassword);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().text().rfind("bootstrap config service returned HTTP 429: too many failed sign-ins", 0),
            0u)
      << limited.error().text();
  EXPECT_TRUE(limited.error().Is(bootstrap::kRetryableError)) << limited.error().text();
  EXPECT_FALSE(limited.error().Is(bootstrap::kAuthenticationError));
  // The count belongs to the account and not to the address alone, or this sign-in from the same
  // loopback address would be refused as well.
  EXPECT_TRUE(Fetch(*client, "other", kPassword).ok()) << "another account from the same address still signs in";
}

TEST_F(PlatformTest, EditsOfTheAccountsFileApplyWhileRunningAndBadOnesAreRefused) {
  Account("demo", kPassword, TcpText("demo", {"web"}));
  Start();
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto first = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(first.ok()) << first.error().text();

  Account("demo", "", TcpText("demo", {"web", "ssh"}));
  // The running program picks up the edit on its own, some time after set-tunnels has ended.
  // Fetching before this event could still give the old tunnels.
  ASSERT_NE(proc_->WaitEvent("accounts_reloaded"), "") << proc_->AllOutput();
  auto second = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_NE(second->ChangeKey(), first->ChangeKey());
  auto nodes = config::serviceConfigsFromContents(second->Contents());
  ASSERT_TRUE(nodes.ok()) << nodes.error().text();
  EXPECT_EQ((*nodes)[0].proxyCfgs.size(), 2u);

  // A broken edit by hand: refused as a whole, the accounts in force stay.
  const std::string path = ready_["accounts_file"].get<std::string>();
  std::string text = ReadFile(path);
  // The old text is kept in front of the bad entry, so demo is still valid in the file. That the
  // whole edit is dropped shows in the unchanged key of the third fetch.
  std::ofstream(path, std::ios::trunc) << text << "\n[[accounts]]\nname = \"x\"\npasswordHash = \"plain-text\"\n";
  const std::string refused = proc_->WaitEvent("accounts_refused");
  EXPECT_NE(refused.find("account x: passwordHash"), std::string::npos) << refused;
  auto third = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_EQ(third->ChangeKey(), second->ChangeKey());

  // A good text in a file that others may read (hashes in it) is refused too.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The mode is changed before the text is written, and truncating an existing file keeps its
  // mode. The other way round, the good text could be loaded while the file was still 0600.
  std::ofstream(path, std::ios::trunc) << text;
  const std::string exposed = proc_->WaitEvent("accounts_refused");
  EXPECT_NE(exposed.find(path + " is readable by group or others"), std::string::npos) << exposed;
}

TEST_F(PlatformTest, TheCapabilityLetsTheTunnelClientInAndAForgedOneDoesNot) {
  Account("demo", kPassword, TcpText("demo", {"web"}));
  Start();
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto snap = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(snap.ok()) << snap.error().text();

  std::string forged = snap->RuntimeCapability;
  // Changes exactly one character, and always to a different one: a final 'a' becomes 'b',
  // anything else becomes 'a'. Length and prefix stay as they were, so only the check of the
  // contents can turn it down.
  forged.back() = forged.back() == 'a' ? 'b' : 'a';
  auto refused = RunNode(*snap, forged);
  // A refused login ends Run by itself, so the future becomes ready without anyone closing the
  // service.
  ASSERT_EQ(refused.done.wait_for(30s), std::future_status::ready);
  const Error err = refused.done.get();
  EXPECT_NE(err.text().find(ryxs::kCapabilityInvalid), std::string::npos) << err.text();

  itest::LocalService echo(itest::ServiceKind::kEcho);
  auto good = RunNode(*snap, snap->RuntimeCapability, echo.port());
  const std::string started = proc_->WaitEvent("proxy_started");
  auto v = json::Parse(started);
  // The proxy is known on the node as account, dot, proxy name, so "web" of demo is reported as
  // demo.web.
  ASSERT_TRUE(v && (*v)["name"] == "demo.web" && (*v)["node"] == "node1") << started << "\n" << proc_->AllOutput();
  const int remote_port = (*v)["remote_port"].get<int>();
  // Traffic through the tunnel on the embedded node reaches the local service (tried
  // until the client has taken the server's answer, within a time limit).
  EXPECT_TRUE(itest::WaitEcho(static_cast<std::uint16_t>(remote_port)));
  // A wait of zero only polls: timeout means Run has not returned, so the client did not get the
  // echo through and then drop out.
  EXPECT_EQ(good.done.wait_for(0s), std::future_status::timeout) << "the client is still running";
}

TEST_F(PlatformTest, HttpTunnelsAreServedOnTheNodesHttpPort) {
  const std::string text = "user = \"demo\"\n\n[[proxies]]\nname = \"page\"\ntype = \"http\"\nlocalIP = "
                           "\"127.0.0.1\"\nlocalPort = 9\ncustomDomains = [\"demo.localhost\"]\n";
  Account("demo", kPassword, text);
  Start();
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto snap = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  // The expected answer is this label followed by the host that was asked for, so it shows both
  // which service replied and for which name.
  itest::LocalService page(itest::ServiceKind::kHttpLabel, "page for");
  auto running = RunNode(*snap, snap->RuntimeCapability, page.port());
  const std::string started = proc_->WaitEvent("proxy_started");
  ASSERT_NE(started.find("\"demo.page\""), std::string::npos) << started << "\n" << proc_->AllOutput();
  const auto vhost = static_cast<std::uint16_t>(NodePort("vhost_http_port"));
  std::string answer;
  // At most 100 tries with 100 ms between them, about 10 s besides the requests themselves. The
  // last answer is kept for the check after the loop.
  for (int i = 0; i < 100 && answer != "page for demo.localhost"; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);  // until the client has taken the server's answer
    answer = itest::GetThrough(vhost, "demo.localhost");
  }
  EXPECT_EQ(answer, "page for demo.localhost");
}

TEST_F(PlatformTest, AnAccountCannotServeADomainOfAnotherAccount) {
  auto page = [](const std::string& user, const std::string& domains) {
    return "user = \"" + user + "\"\n\n[[proxies]]\nname = \"page\"\ntype = \"http\"\nlocalIP = \"127.0.0.1\"\n"
           "localPort = 9\ncustomDomains = [" + domains + "]\n";
  };
  // Alice holds her own name and a wildcard below it. The name shop.alice.localhost, used later,
  // is covered only by the wildcard.
  Account("alice", kPassword, page("alice", "\"alice.localhost\", \"*.alice.localhost\""));
  Account("bob", kPassword, page("bob", "\"bob.localhost\""));
  Start();
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto alice_snap = Fetch(*client, "alice", kPassword);
  ASSERT_TRUE(alice_snap.ok()) << alice_snap.error().text();
  auto bob_snap = Fetch(*client, "bob", kPassword);
  ASSERT_TRUE(bob_snap.ok()) << bob_snap.error().text();
  itest::LocalService alice_page(itest::ServiceKind::kHttpLabel, "alice's page for");
  itest::LocalService bob_page(itest::ServiceKind::kHttpLabel, "bob's page for");
  RunNode(*alice_snap, alice_snap->RuntimeCapability, alice_page.port());
  // Alice's proxy has to be up before bob's client starts, so that his request meets a domain
  // already in use.
  const std::string started = proc_->WaitEvent("proxy_started");
  ASSERT_NE(started.find("\"alice.page\""), std::string::npos) << started << "\n" << proc_->AllOutput();

  // Bob's client asks for a name under alice's domain, which would win over her
  // wildcard for that name.
  auto bob = RunNode(*bob_snap, bob_snap->RuntimeCapability, bob_page.port(), {{"bob.localhost", "shop.alice.localhost"}});
  std::optional<proxy::WorkingStatus> status;
  for (int i = 0; i < 200; ++i) {
    status = bob.svc->getProxyStatus("bob.page");
    // Both outcomes end the wait. If the node wrongly took the proxy, the phase would be Running
    // and the test would fail at once instead of after the full 200 polls, about 20 s.
    if (status && (status->Phase == proxy::kProxyPhaseStartErr || status->Phase == proxy::kProxyPhaseRunning)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(status.has_value()) << proc_->AllOutput();
  EXPECT_EQ(status->Phase, proxy::kProxyPhaseStartErr);
  EXPECT_NE(status->Err.find("domain [shop.alice.localhost] refused"), std::string::npos) << status->Err;

  const auto vhost = static_cast<std::uint16_t>(NodePort("vhost_http_port"));
  std::string answer;
  for (int i = 0; i < 100 && answer != "alice's page for shop.alice.localhost"; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);  // until alice's client has taken the server's answer
    answer = itest::GetThrough(vhost, "shop.alice.localhost");
  }
  // The label decides: an answer with bob's label for the same host would mean that his client had
  // taken the name over.
  EXPECT_EQ(answer, "alice's page for shop.alice.localhost");
}

TEST_F(PlatformTest, RequestsOutsideTheServiceOrTooLargeAreAnswered) {
  Start();
  const std::string ca = ready_["ca_file"].get<std::string>();
  const std::string path = "/api/v1/ryxc/config";
  const auto port = static_cast<std::uint16_t>(std::stoi(Endpoint().substr(Endpoint().rfind(':') + 1)));
  // Content-Length follows the body and the connection is closed after the answer, so RawHttps
  // ends when the server closes and does not wait for more.
  auto post = [](const std::string& target, const std::string& body, const std::string& extra_header = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_header +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  };
  // The too-large body is only announced: the nine characters "Length: 0" of an empty post are
  // replaced by a length of 71680, which is 70 KiB, and no body follows. The filler header is 9216
  // bytes, above the 8192 of its limit.
  const std::vector<Case> cases = {
      {"other path", post("/api/v1/other", "{}"), "HTTP/1.1 404 "},
      {"GET", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 "},
      // Refused on the announced length, before any of the body is read.
      {"body over 64 KiB", post(path, "").replace(post(path, "").find("Length: 0"), 9, "Length: 71680"),
       "HTTP/1.1 413 "},
      {"headers over 8 KiB", post(path, "{}", "X-Filler: " + std::string(9 * 1024, 'x') + "\r\n"), "HTTP/1.1 431 "},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 "},
      {"body not a request", post(path, "[1,2]"), "HTTP/1.1 400 "},
  };
  // Each case opens a connection of its own, since the server ends it after the answer; one
  // refusal cannot affect the next case.
  for (const auto& c : cases) {
    const std::string answer = RawHttps(port, ca, c.request);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.name << ":\n" << answer.substr(0, 200);
  }
  EXPECT_EQ(proc_->StopWith(SIGINT), 0) << "SIGINT stops it cleanly";
}

TEST_F(PlatformTest, AnExpiredCapabilityIsRefusedAtLogin) {
  Account("demo", kPassword, TcpText("demo", {"web"}));
  // One second keeps the wait below short while the snapshot is still fetched in the normal way.
  Start({"--capability-ttl", "1"});
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto snap = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  // The node's rule runs on its real clock: wait until the capability has run out.
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(snap->RuntimeCapabilityExpiresAt) + 100ms);
  auto refused = RunNode(*snap, snap->RuntimeCapability);
  ASSERT_EQ(refused.done.wait_for(30s), std::future_status::ready);
  const Error err = refused.done.get();
  // The capability is used exactly as issued, so the reason has to be the expiry. The error for an
  // invalid one here would mean that the check failed on something else.
  EXPECT_NE(err.text().find(ryxs::kCapabilityExpired), std::string::npos) << err.text();
}

TEST_F(PlatformTest, TheSecondEndpointIsAnnouncedAndTheClientMovesThere) {
  Account("demo", kPassword, TcpText("demo", {"web"}), {"--announce", "alt"});
  Start({"--alt-listen", "127.0.0.1:0"});
  const std::string alt = Endpoint("alt_endpoint");
  // The two addresses must differ, or the move checked below could pass without any move.
  ASSERT_NE(alt, Endpoint());
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto first = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->BootstrapEndpoint, alt);
  // The first commit only makes the announced address pending. The next fetch already goes there,
  // and the client's endpoint changes only when a snapshot that came from the new address is
  // committed too.
  ASSERT_TRUE(client->CommitBootstrapEndpoint(*first).ok());
  EXPECT_EQ(client->pendingEndpoint(), alt);
  auto second = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->fetchedFromEndpoint, alt);
  ASSERT_TRUE(client->CommitBootstrapEndpoint(*second).ok());
  EXPECT_EQ(client->endpoint(), alt);
  EXPECT_EQ(client->pendingEndpoint(), "");
}

TEST_F(PlatformTest, NoSecretReachesTheOutputOrTheStateFiles) {
  Account("demo", kPassword, TcpText("demo", {"web"}));
  Start();
  auto client = NewClient();
  ASSERT_TRUE(client);
  EXPECT_FALSE(Fetch(*client, "demo", kWrongPassword).ok());
  // A password typed into the account field is not logged either.
  EXPECT_FALSE(Fetch(*client, kWrongPassword, kPassword).ok());
  auto snap = Fetch(*client, "demo", kPassword);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  auto nodes = config::serviceConfigsFromContents(snap->Contents());
  ASSERT_TRUE(nodes.ok());
  const std::string node_token = (*nodes)[0].cfg.Auth.Token;
  ASSERT_FALSE(node_token.empty());
  // Stopping comes before the search because StopWith also collects the lines printed during
  // shutdown; AllOutput then covers the whole run.
  EXPECT_EQ(proc_->StopWith(SIGTERM), 0) << "SIGTERM stops it cleanly";

  const std::string accounts = ReadFile(state_ + "/accounts.toml");
  EXPECT_EQ(accounts.find(kPassword), std::string::npos) << "the accounts file holds no clear password";
  const auto hash_at = accounts.find("pbkdf2-sha256$");
  ASSERT_NE(hash_at, std::string::npos) << accounts;
  // The hash is cut from its prefix up to the closing single quote of the TOML string, so the
  // search is for the complete stored value.
  const std::string hash = accounts.substr(hash_at, accounts.find('\'', hash_at) - hash_at);
  const std::string output = proc_->AllOutput();
  // Without this an empty log would pass the search below, as nothing can be found in it.
  ASSERT_NE(output.find("signed in"), std::string::npos) << "the log is there to be checked:\n" << output;
  // The line end is trimmed off, or a key printed in the middle of a line would not match.
  const std::string capability_key(TrimSpace(ReadFile(state_ + "/capability.key")));
  for (const auto& secret : {std::string(kPassword), std::string(kWrongPassword), snap->RuntimeCapability, hash,
                             capability_key, node_token}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << "printed: " << secret;
  }
  for (const char* key_file : {"ca.key", "server.key", "capability.key", "accounts.toml"}) {
    struct stat st {};
    ASSERT_EQ(::stat((state_ + "/" + key_file).c_str(), &st), 0) << key_file;
    // The mask keeps the nine permission bits and drops the file type that st_mode also holds;
    // group and others must have no access at all.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key_file;
  }
}

TEST_F(PlatformTest, AnAccountsFileThatDoesNotLoadStopsTheStart) {
  Account("demo", kPassword, TcpText("demo", {"web"}));
  // Appended after the valid entry, so the file has two accounts named demo and the load fails on
  // the repeated name.
  std::ofstream(state_ + "/accounts.toml", std::ios::app) << "[[accounts]]\nname = \"demo\"\n";
  // Started directly and not through Start, which would fail the test for want of a ready line.
  PlatformProcess proc({"serve", "--state", state_}, dir_.Path("stderr.log"));
  EXPECT_EQ(proc.ReadLine(), "") << "no ready line";
  // The program has ended by itself, but it is not reaped until this call, so its pid is still its
  // own and waitpid gives its real status: 1, where a clean stop gives 0.
  EXPECT_EQ(proc.StopWith(SIGTERM), 1);
  EXPECT_NE(proc.AllOutput().find("account demo: is listed twice"), std::string::npos) << proc.AllOutput();
}

TEST_F(PlatformTest, WithoutAPasswordNoAccountIsMade) {
  const std::vector<std::string> args = {"add-account", "--state", state_, "--account", "demo"};
  // Environment removes an inherited PLATFORM_PASSWORD and Spawn connects standard input to
  // /dev/null, so the result does not depend on the shell that runs the tests.
  EXPECT_EQ(RunToEnd(args), 1) << "no PLATFORM_PASSWORD and no terminal";
  // A password is given this time, so the space in the account name is what makes it fail.
  EXPECT_EQ(RunToEnd({"add-account", "--state", state_, "--account", "bad name"}, {{"PLATFORM_PASSWORD", "x"}}), 1);
  EXPECT_EQ(RunToEnd({"serve"}), 2) << "--state is required";
  const std::string accounts = ReadFile(state_ + "/accounts.toml");
  // Holds whether the file was never made, which ReadFile gives as empty text, or was made without
  // the account.
  EXPECT_EQ(accounts.find("demo"), std::string::npos) << accounts;
}

}  // namespace
}  // namespace brindlow::platform
