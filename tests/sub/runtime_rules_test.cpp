// The runtime's pure rules: which snapshots keep the services, how proxies are
// handed over and rolled back, the capability, and error redaction.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "base/runtime.h"
#include "bootstrap/errors.h"
#include "config/service_config.h"
#include "sub/bootstrap_runtime.h"
#include "sub/fake_node.h"
#include "support/temp_dir.h"

namespace brindlow::sub {
namespace {

using test::FakeNode;

// A parse failure is recorded and an empty list returned, because gtest's ASSERT macros cannot be
// used in a function that returns a value. Tests that index the result rely on the texts being
// valid.
ConfigList Configs(const std::vector<std::string>& texts) {
  auto r = config::serviceConfigsFromContents(texts);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : ConfigList{};
}

const std::string kNode = "serverAddr = \"10.0.0.1\"\nserverPort = 7000\n";
// Opens a TOML table, so it has to come after the top-level keys: a key appended behind it would
// belong to the proxy instead of the node.
const std::string kProxy = "[[proxies]]\nname = \"web\"\ntype = \"tcp\"\nlocalPort = 80\n";

TEST(NewServices, AFetchedConfigurationCannotPointTheLogAtAFile) {
  brindlow::test::TempDir dir;
  const std::string path = dir.Path("chosen-by-the-service.log");
  NetRuntime rt;
  {
    // `made` lives only in this block, so the services are gone before the file is looked for, and
    // the warning is logged while they still exist.
    auto made = newServicesWithWorkConnObserver(rt, Configs({kNode + "[log]\nto = \"" + path + "\"\n"}), {});
    ASSERT_TRUE(made.ok()) << made.error().text();
    log::Warnf("a line after the services were made");
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the process log went to a path the service named";
  // The logger is shared by the whole process, so it is set back to the console for the tests that
  // follow.
  log::InitLogger("console", "info", 3, true);
}

TEST(SameBootstrapConnections, OnlyClientWideSettingsCount) {
  ConfigList base = Configs({kNode, kNode});
  ConfigList with_cap = base;
  with_cap[0].cfg.RuntimeCapability = "other";
  struct Case {
    const char* what;
    ConfigList old_configs, new_configs;
    bool want;
  };
  // The last row shows that two empty lists do not count as the same connections, although nothing
  // differs between them.
  const std::vector<Case> cases = {
      {"identical", base, Configs({kNode, kNode}), true},
      {"only proxies differ", base, Configs({kNode + kProxy, kNode}), true},
      {"only the capability differs", base, with_cap, true},
      {"server port", base, Configs({kNode, "serverAddr = \"10.0.0.1\"\nserverPort = 7001\n"}), false},
      {"token", base, Configs({kNode + "auth.token = \"t2\"\n", kNode}), false},
      {"one node fewer", base, Configs({kNode}), false},
      {"nothing before", {}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameBootstrapConnections(c.old_configs, c.new_configs), c.want) << c.what;
}

TEST(ApplyBootstrapCredential, TrimmedIntoEveryNodeOrRefused) {
  ConfigList configs = Configs({kNode, kNode});
  bootstrap::Config snap;
  snap.RuntimeCapability = "  cap-7\n";
  ASSERT_TRUE(applyBootstrapCredential(configs, snap).ok());
  for (const auto& c : configs) EXPECT_EQ(c.cfg.RuntimeCapability, "cap-7");
  // Only whitespace, so nothing is left after trimming and it counts as a missing credential.
  snap.RuntimeCapability = " \t";
  EXPECT_EQ(applyBootstrapCredential(configs, snap).text(), "远程配置响应缺少运行凭据");
}

TEST(UpdateBootstrapConfigurers, HandsOverInOrderAndRollsBackOnFailure) {
  // The old configurations hold no proxies and the new ones hold one each, so in proxy_updates a 1
  // marks a handover and a 0 a rollback.
  const ConfigList old_configs = Configs({kNode, kNode, kNode});
  const ConfigList new_configs = Configs({kNode + kProxy, kNode + kProxy, kNode + kProxy});
  auto a = std::make_shared<FakeNode>(), b = std::make_shared<FakeNode>(), c = std::make_shared<FakeNode>();
  const ServiceList services = {a, b, c};

  ASSERT_TRUE(updateBootstrapConfigurers(services, old_configs, new_configs).ok());
  EXPECT_EQ(a->proxy_updates, std::vector<std::size_t>{1});
  EXPECT_EQ(c->proxy_updates, std::vector<std::size_t>{1});

  // The second refuses: it and the first get their old proxies back, the third is never asked.
  b->fail_updates = true;
  Error err = updateBootstrapConfigurers(services, old_configs, new_configs);
  EXPECT_EQ(err.text(), "update refused");
  // The first 1 is from the successful round, the second from the handover before b refused, and
  // the 0 from the rollback.
  EXPECT_EQ(a->proxy_updates, (std::vector<std::size_t>{1, 1, 0}));
  EXPECT_EQ(b->proxy_updates, (std::vector<std::size_t>{1, 1, 0}));
  EXPECT_EQ(c->proxy_updates, std::vector<std::size_t>{1});

  // Two services for three configurations cannot be matched up one to one, so the call is refused.
  EXPECT_EQ(updateBootstrapConfigurers({a, b}, old_configs, new_configs).text(), "远程配置服务集合发生变化");
}

TEST(SanitizeBootstrapError, EveryOccurrenceOfThePasswordAndNoKind) {
  // No error stays no error; redaction must not turn success into a failure.
  EXPECT_FALSE(sanitizeBootstrapErrorWithPassword(Error{}, "pw"));
  const Error auth = bootstrap::AuthenticationError(Error::New("pw rejected: user pw/pwpw"));
  const Error clean = sanitizeBootstrapErrorWithPassword(auth, "pw");
  EXPECT_EQ(clean.text(), "[redacted] rejected: user [redacted]/[redacted][redacted]");
  EXPECT_FALSE(clean.Is(bootstrap::kAuthenticationError));
  // The cause is dropped along with the kind, since a wrapped error would still carry the password
  // in its own text.
  EXPECT_FALSE(clean.cause());
  // An empty password redacts nothing. An empty search text matches at every position, so it needs
  // its own case.
  EXPECT_EQ(sanitizeBootstrapErrorWithPassword(auth, "").text(), "pw rejected: user pw/pwpw");
  // A password that contains the replacement's own text does not loop.
  EXPECT_EQ(sanitizeBootstrapErrorWithPassword(Error::New("x [redacted] x"), "[redacted]").text(), "x [redacted] x");
}

}  // namespace
}  // namespace brindlow::sub
