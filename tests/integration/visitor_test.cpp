// Secret tunnels reached from another client: an owner and a visitor, each a real
// `ryxc run` process, through one ryxs; curl goes in at the visitor's local port and
// comes out at a web server behind the owner.
#include <string>

#include "support/curl.h"
#include "support/fixture.h"

namespace brindlow::itest {
namespace {

constexpr const char* kSecret = "shared-secret";

std::string SecretWebProxy(std::uint16_t local_port) {
  return "[[proxies]]\n"
         "name = \"secret-web\"\n"
         "type = \"stcp\"\n"
         "secretKey = \"" + std::string(kSecret) + "\"\n"
         "allowUsers = [\"bob\"]\n"
         "localIP = \"127.0.0.1\"\n"
         "localPort = " + std::to_string(local_port) + "\n"
         "transport.useEncryption = true\n"
         "transport.useCompression = true\n";
}

std::string StcpVisitor(const std::string& secret, std::uint16_t bind_port) {
  return "[[visitors]]\n"
         "name = \"web-visitor\"\n"
         "type = \"stcp\"\n"
         "serverUser = \"alice\"\n"
         "serverName = \"secret-web\"\n"
         "secretKey = \"" + secret + "\"\n"
         "bindAddr = \"127.0.0.1\"\n"
         "bindPort = " + std::to_string(bind_port) + "\n"
         "transport.useEncryption = true\n"
         "transport.useCompression = true\n";
}

struct VisitCase {
  const char* name;
  const char* user;
  const char* secret;
  const char* refusal;  // empty: the page comes through
};

void PrintTo(const VisitCase& c, std::ostream* os) { *os << c.name; }

class StcpVisit : public EndToEnd, public testing::WithParamInterface<VisitCase> {};

TEST_P(StcpVisit, ReachesTheOwnersServiceOrIsRefusedWithTheReason) {
  const auto& c = GetParam();
  LocalService site(ServiceKind::kHttpLabel, "behind-owner");
  auto& server = StartServer({});

  ClientOptions owner;
  owner.server_port = server.bind_port();
  owner.extra = "user = \"alice\"\n";
  owner.proxies = {SecretWebProxy(site.port())};
  StartClient({owner}, "owner");
  ASSERT_TRUE(server.process().WaitLine(Stream::kOut, "\"name\":\"alice.secret-web\""))
      << "the secret proxy was not registered";

  const auto port = FreePort();
  ClientOptions visitor;
  visitor.server_port = server.bind_port();
  visitor.extra = "user = \"" + std::string(c.user) + "\"\n";
  visitor.proxies = {StcpVisitor(c.secret, port)};
  auto& v = StartClient({visitor}, "visitor");
  ASSERT_TRUE(v.process().WaitLine(Stream::kOut, "start visitor success")) << "the visitor did not start";
  ASSERT_TRUE(WaitListening(port));

  auto answer = Curl(dir_, {"http://127.0.0.1:" + std::to_string(port) + "/"});
  if (std::string(c.refusal).empty()) {
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_NE(answer.body.find("behind-owner"), std::string::npos) << answer.body;
  } else {
    EXPECT_EQ(answer.status, 0) << "a refused visitor got an answer: " << answer.body;
    const std::string warning = "start new visitor connection error: " + std::string(c.refusal);
    EXPECT_TRUE(v.process().WaitLine(Stream::kOut, warning)) << "no warning: " << warning;
    EXPECT_EQ(site.Accepted(), 0u) << "a refused visitor reached the service";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Visitors, StcpVisit,
    testing::Values(
        VisitCase{"allowed_user", "bob", kSecret, ""},
        VisitCase{"wrong_secret", "bob", "not-the-secret",
                  "visitor connection refused: invalid sign key for proxy [alice.secret-web]"},
        VisitCase{"user_not_allowed", "carol", kSecret,
                  "visitor connection refused: user [carol] is not allowed to visit proxy [alice.secret-web]"}),
    [](const testing::TestParamInfo<VisitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace brindlow::itest
