// Snapshot verification, the change key and the snapshot's JSON form.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bootstrap/config.h"

namespace brindlow::bootstrap {
namespace {

std::string HexSha256(const std::string& data, bool upper = false) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  char buf[3];
  for (unsigned char b : d) {
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", b);
    out += buf;
  }
  return out;
}

Config Leaf(std::string content) {
  Config c;
  c.Version = "7";
  c.SHA256 = HexSha256(content);
  c.Content = std::move(content);
  return c;
}

Config Parent(std::vector<Config> children) {
  Config p;
  p.Version = "7";
  p.Configs = std::move(children);
  return p;
}

TEST(VerifyConfig, Table) {
  const std::string text = "serverAddr = \"127.0.0.1\"\n";
  struct Case {
    std::string name;
    std::function<Config()> make;
    std::string want;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {"leaf", [&] { return Leaf(text); }, ""},
      {"upper-case digest with spaces", [&] { auto c = Leaf(text); c.SHA256 = " " + HexSha256(text, true) + " "; return c; }, ""},
      {"blank version", [&] { auto c = Leaf(text); c.Version = "  "; return c; },
       "bootstrap response configuration version is missing"},
      {"invalid announced endpoint", [&] { auto c = Leaf(text); c.BootstrapEndpoint = "http://x.example/"; return c; },
       "bootstrap response endpoint is invalid: bootstrap endpoint must use https"},
      {"valid announced endpoint", [&] { auto c = Leaf(text); c.BootstrapEndpoint = "https://x.example/"; return c; }, ""},
      {"digest of other content", [&] { auto c = Leaf(text); c.SHA256 = HexSha256("other"); return c; },
       "bootstrap response configuration sha256 mismatch"},
      {"content trimmed before hashing is not accepted",
       [&] { auto c = Leaf(" " + text); c.SHA256 = HexSha256(text); return c; },
       "bootstrap response configuration sha256 mismatch"},
      {"short digest", [&] { auto c = Leaf(text); c.SHA256.pop_back(); return c; },
       "bootstrap response configuration sha256 is invalid"},
      {"non-hex digest", [&] { auto c = Leaf(text); c.SHA256[0] = 'g'; return c; },
       "bootstrap response configuration sha256 is invalid"},
      {"empty content, digest of empty input", [&] { return Leaf(""); }, ""},
      {"empty content, other digest", [&] { auto c = Leaf(""); c.SHA256 = HexSha256("x"); return c; },
       "bootstrap response empty configuration sha256 mismatch"},
      {"empty content, no digest", [&] { auto c = Leaf(""); c.SHA256.clear(); return c; },
       "bootstrap response configuration sha256 is invalid"},
      {"white space only content", [&] { return Leaf("  \n"); }, "bootstrap response contains empty configuration"},
      {"parent without content, valid children", [&] { return Parent({Leaf(text), Leaf("b")}); }, ""},
      {"parent with valid own content", [&] { auto p = Parent({Leaf(text)}); p.Content = "x"; p.SHA256 = HexSha256("x"); return p; }, ""},
      {"parent with content of wrong digest", [&] { auto p = Parent({Leaf(text)}); p.Content = "x"; p.SHA256 = HexSha256("y"); return p; },
       "bootstrap response configuration sha256 mismatch"},
      {"child with blank version", [&] { auto p = Parent({Leaf(text), Leaf("b")}); p.Configs[1].Version = ""; return p; },
       "bootstrap server configuration is invalid: bootstrap response configuration version is missing"},
      {"grandchild fails", [&] { auto g = Leaf("g"); g.SHA256 = HexSha256("h"); return Parent({Parent({g})}); },
       "bootstrap server configuration is invalid: bootstrap server configuration is invalid: "
       "bootstrap response configuration sha256 mismatch"},
      {"child with empty content is strict about its digest",
       [&] { auto c = Leaf(""); c.SHA256 = HexSha256("z"); return Parent({c}); },
       "bootstrap server configuration is invalid: bootstrap response empty configuration sha256 mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = verifyConfig(c.make());
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(ChangeKey, WhatCountsAsAChange) {
  Config a = Parent({Leaf("one"), Leaf("two")});
  a.RefreshIntervalSeconds = 30;
  a.RuntimeCapability = "cap-1";
  a.RuntimeCapabilityExpiresAt = 100;
  Config same = a;
  same.RuntimeCapability = "cap-2";
  same.RuntimeCapabilityExpiresAt = 200;
  same.fetchedFromEndpoint = "https://b.example/";
  EXPECT_EQ(a.ChangeKey(), same.ChangeKey());

  std::vector<std::function<void(Config&)>> changes = {
      [](Config& c) { c.Version = "8"; },
      [](Config& c) { c.TunnelVersion = "t2"; },
      [](Config& c) { c.BootstrapEndpoint = "https://b.example/"; },
      [](Config& c) { c.RefreshIntervalSeconds.reset(); },
      [](Config& c) { c.RefreshIntervalSeconds = 31; },
      [](Config& c) { c.Configs[1].SHA256 = HexSha256("three"); },
      [](Config& c) { c.Configs.pop_back(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Config changed = a;
    changes[i](changed);
    EXPECT_NE(a.ChangeKey(), changed.ChangeKey()) << "change " << i;
  }
  // Fields are separated, so moving text from one field to the next changes the key.
  Config x, y;
  x.Version = "ab";
  y.Version = "a";
  y.TunnelVersion = "b";
  EXPECT_NE(x.ChangeKey(), y.ChangeKey());
}

TEST(Contents, ChildrenOrTopLevel) {
  EXPECT_EQ(Leaf("only").Contents(), std::vector<std::string>{"only"});
  Config p = Parent({Leaf("a"), Parent({Leaf("deep")}), Leaf("c")});
  p.Content = "ignored";
  EXPECT_EQ(p.Contents(), (std::vector<std::string>{"a", "", "c"}));
}

TEST(ConfigJSON, RoundTripAndOmissions) {
  Config c = Parent({Leaf("a")});
  c.RefreshIntervalSeconds = 0;  // present though zero
  const std::string text = EncodeConfigJSON(c);
  EXPECT_EQ(text.find("runtimeCapability"), std::string::npos) << text;
  EXPECT_NE(text.find("\"refreshIntervalSeconds\":0"), std::string::npos) << text;
  Config back;
  ASSERT_FALSE(DecodeConfigJSON(text, back));
  EXPECT_EQ(back.ChangeKey(), c.ChangeKey());

  Config absent;
  ASSERT_FALSE(DecodeConfigJSON(R"({"version":"1","refreshIntervalSeconds":null,"extra":[1]})", absent));
  EXPECT_FALSE(absent.RefreshIntervalSeconds.has_value());
  Config wrong;
  EXPECT_TRUE(DecodeConfigJSON(R"({"version":"1","refreshIntervalSeconds":"30"})", wrong));
}

}  // namespace
}  // namespace brindlow::bootstrap

namespace brindlow::bootstrap {
namespace {

std::string Nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"version":"1","Configs":[)";
  text += R"({"version":"1","content":"","sha256":"x"})";
  for (int i = 0; i < levels; ++i) text += "]}";
  return text;
}

// A hostile service could nest snapshots as deep as the JSON reader allows; that
// must be refused before the recursive decoder runs out of stack.
TEST(ConfigJSON, NestingIsBounded) {
  Config cfg;
  EXPECT_TRUE(DecodeConfigJSON(Nested(4990), cfg));
  EXPECT_TRUE(DecodeConfigJSON(Nested(33), cfg));
  ASSERT_FALSE(DecodeConfigJSON(Nested(32), cfg));
  EXPECT_EQ(verifyConfig(cfg).text().substr(0, 43), "bootstrap server configuration is invalid: ");
  EXPECT_FALSE(cfg.ChangeKey().empty());
}

}  // namespace
}  // namespace brindlow::bootstrap
