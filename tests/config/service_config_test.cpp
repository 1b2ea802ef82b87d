#include "config/service_config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/featuregate/featuregate.h"

namespace brindlow::config {
namespace {

// Restores the process-wide VirtualNet switch after a test that changes it.
struct GateReset {
  ~GateReset() { (void)featuregate::DefaultFeatureGate().SetFromMap({{"VirtualNet", false}}); }
};

TEST(ConfigServiceConfigs, FailuresReturnTheFirstErrorAndNothingElse) {
  std::string existing = (std::filesystem::temp_directory_path() / "brindlow-include-test.toml").string();
  std::ofstream(existing) << "serverPort = 1\n";
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::string want;
  } cases[] = {
      {"no texts", {}, "bootstrap configuration is missing"},
      {"unknown key", {"serverAddr = \"a\"\nbogus = 1\n"},
       "bootstrap configuration parsing failed: json: unknown field \"bogus\""},
      {"includes", {"includes = [\"" + existing + "\"]\n"}, "bootstrap configuration must not contain includes"},
      {"completion",
       {"[auth]\ntokenSource.type = \"env\"\n"},
       "bootstrap configuration completion failed: failed to resolve auth.tokenSource: unsupported value source "
       "type: env (only 'file' is supported)"},
      {"second text invalid",
       {"serverAddr = \"a\"\n", "{\"log\": {\"level\": \"loud\"}}"},
       "invalid log level, optional values are [trace debug info warn error]"},
      {"parse errors come before validation errors",
       {"log:\n  level: loud\n", "serverAddr: [\n"},
       "bootstrap configuration parsing failed: yaml: line 2, column 1: end of sequence flow not found"},
      {"unknown feature", {"featureGates:\n  Nope: true\n"}, "unrecognized feature gate: Nope"},
      {"proxy named with its prefix",
       {"user = \"alice\"\n[[proxies]]\nname = \"web\"\ntype = \"http\"\nlocalPort = 80\n"},
       "proxy alice.web: subdomain and custom domains should not be both empty"},
      {"visitor", {"visitors:\n  - {name: v, type: stcp, serverName: s}\n"}, "visitor v: bind port is required"},
  };
  for (const auto& c : cases) {
    auto got = serviceConfigsFromContents(c.texts);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  std::filesystem::remove(existing);
}

TEST(ConfigServiceConfigs, OneCompletedNodePerTextInOrder) {
  auto got = serviceConfigsFromContents({
      "serverAddr = \"one\"\nuser = \"u1\"\n[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\n",
      "{\"serverAddr\": \"two\", \"visitors\": [{\"name\": \"v\", \"type\": \"xtcp\", \"serverName\": \"p\", "
      "\"bindPort\": 1}]}",
      "serverAddr: three\n",
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].cfg.ServerAddr, "one");
  ASSERT_EQ((*got)[0].proxyCfgs.size(), 1u);
  EXPECT_EQ((*got)[0].proxyCfgs[0]->GetBaseConfig().Name, "u1.ssh");
  EXPECT_EQ((*got)[1].cfg.ServerAddr, "two");
  ASSERT_EQ((*got)[1].visitorCfgs.size(), 1u);
  auto* x = dynamic_cast<v1::XTCPVisitorConfig*>((*got)[1].visitorCfgs[0].get());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Protocol, "quic");
  EXPECT_EQ((*got)[2].cfg.ServerAddr, "three");
  EXPECT_EQ((*got)[2].cfg.ServerPort, 7000);
}

TEST(ConfigServiceConfigs, WarningsArePrintedAndDoNotFail) {
  testing::internal::CaptureStdout();
  auto got = serviceConfigsFromContents({"[transport.tls]\nenable = false\ncertFile = \"c.pem\"\n"});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(out, "WARNING: transport.tls.certFile is invalid when transport.tls.enable is false\n");
}

TEST(ConfigServiceConfigs, FeatureGatesAccumulateAcrossTexts) {
  GateReset reset;
  auto got = serviceConfigsFromContents({"featureGates = { VirtualNet = true }\n",
                                         "virtualNet.address = \"100.86.0.1/24\"\n"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(featuregate::Enabled("VirtualNet"));
  auto off = serviceConfigsFromContents({"featureGates = { VirtualNet = false }\n",
                                         "virtualNet.address = \"100.86.0.1/24\"\n"});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().text(),
            "VirtualNet feature is not enabled; enable it by setting the appropriate feature gate flag");
}

TEST(ConfigServiceConfigs, MissingCommonConfiguration) {
  Error err = validateClient(nullptr, {}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "ryxc client configuration is missing");
}

}  // namespace
}  // namespace brindlow::config
