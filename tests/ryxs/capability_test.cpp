// Run-time capabilities: what a node given the key accepts at login, and what it
// refuses (forged, altered, expired, malformed).
#include <gtest/gtest.h>

#include "auth/auth_key.h"
#include "ryxs/capability.h"
#include "ryxs/config.h"
#include "ryxs/login_check.h"
#include "support/temp_dir.h"

namespace brindlow::ryxs {
namespace {

// Checks capabilities at three levels: the text itself through MintCapability and
// VerifyCapability, its place in CheckLogin, and the loading of the key from a file. The time is
// passed in as a plain number, so expiry is tested against this fixed moment without waiting.
// Refusals are compared with the shared reason constants, which keep a missing, an invalid and an
// expired capability apart.
constexpr std::int64_t kNow = 1700000000;
const std::string kKey = "0123456789abcdef0123456789abcdef";

TEST(Capability, OnlyAGenuineUnexpiredCapabilityIsAccepted) {
  const std::string good = MintCapability(kKey, "demo", kNow + 60);
  std::string flipped_mac = good;
  // Picks a digit that differs from the present one, so the text changes whatever the MAC ends in.
  flipped_mac.back() = flipped_mac.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string text;
    std::int64_t now;
    std::string_view want;  // empty: accepted
  };
  // The text is prefix, account, expiry and MAC joined by dots, and the account may hold dots
  // itself. The altered cases splice a new field onto the rest of a genuine text, so the old MAC
  // no longer fits. Expiry is exclusive: with kNow + 60, a check at kNow + 59 passes and one at
  // kNow + 60 fails.
  const std::vector<Case> cases = {
      {"genuine", good, kNow, ""},
      {"one second before expiry", good, kNow + 59, ""},
      {"account with dots", MintCapability(kKey, "team.ops@example", kNow + 60), kNow, ""},
      {"at expiry", good, kNow + 60, kCapabilityExpired},
      {"long after expiry", good, kNow + 86400, kCapabilityExpired},
      {"none", "", kNow, kCapabilityMissing},
      {"minted with another key", MintCapability("another key of enough length", "demo", kNow + 60), kNow,
       kCapabilityInvalid},
      {"account swapped", "bcap1.admin" + good.substr(std::string("bcap1.demo").size()), kNow, kCapabilityInvalid},
      {"expiry pushed out", "bcap1.demo." + std::to_string(kNow + 999999) + good.substr(good.rfind('.')), kNow,
       kCapabilityInvalid},
      {"mac altered", flipped_mac, kNow, kCapabilityInvalid},
      {"mac truncated", good.substr(0, good.size() - 2), kNow, kCapabilityInvalid},
      {"other prefix", "bcap2" + good.substr(5), kNow, kCapabilityInvalid},
      {"no account", MintCapability(kKey, "", kNow + 60), kNow, kCapabilityInvalid},
      {"negative expiry", "bcap1.demo.-5.00", kNow, kCapabilityInvalid},
      {"no dots", "bcap1.garbage", kNow, kCapabilityInvalid},
      {"only dots", "bcap1...", kNow, kCapabilityInvalid},
      {"oversized", "bcap1." + std::string(kMaxCapabilityText, 'a') + ".1.00", kNow, kCapabilityInvalid},
  };
  for (const auto& c : cases) {
    auto got = VerifyCapability(kKey, c.text, c.now);
    EXPECT_EQ(got.ok() ? "" : got.error().text(), c.want) << c.name;
  }
  auto claims = VerifyCapability(kKey, good, kNow);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->account, "demo");
  EXPECT_EQ(claims->expires_at, kNow + 60);
}

TEST(Capability, LoginNeedsOneOnlyWhenTheNodeHasAKey) {
  msg::Login login;
  login.Version = "1.4.1";
  login.Os = "linux";
  login.Arch = "amd64";
  login.Timestamp = kNow;
  // Derived from the same timestamp as login.Timestamp; the two must agree for the token check to
  // pass.
  login.PrivilegeKey = auth::GetAuthKey("tok", kNow);
  AuthRules rules{"tok", std::chrono::seconds(900), false, false, {}};
  EXPECT_TRUE(CheckLogin(login, rules, kNow).ok()) << "without a key the credential is not looked at";

  rules.capability_key = kKey;
  EXPECT_EQ(CheckLogin(login, rules, kNow).text(), kCapabilityMissing);
  login.Credential = MintCapability(kKey, "demo", kNow + 10);
  // The capability is genuine and unexpired but names demo, so the login's user has to equal its
  // account.
  login.User = "mallory";
  EXPECT_EQ(CheckLogin(login, rules, kNow).text(), kCapabilityInvalid) << "another account's capability";
  login.User = "demo";
  EXPECT_TRUE(CheckLogin(login, rules, kNow).ok());
  // The login is unchanged and just the clock has moved to the capability's expiry, so the refusal
  // comes from the capability.
  EXPECT_EQ(CheckLogin(login, rules, kNow + 10).text(), kCapabilityExpired);
  // The token is still checked first: a capability does not stand in for it.
  login.PrivilegeKey = auth::GetAuthKey("other", kNow);
  EXPECT_EQ(CheckLogin(login, rules, kNow).text(),
            "authorization failed: the privilege key does not match the server's token");
}

TEST(Capability, KeyFileIsTrimmedAndMustBeLongEnough) {
  test::TempDir dir;
  // The blanks in front and the newline behind must go, or the loaded key would differ from the
  // one used for minting.
  auto good = LoadCapabilityKey(dir.Write("good.key", "  " + kKey + "\n"));
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ(*good, kKey);
  // Three bytes remain after trimming, below the minimum of 16.
  auto short_key = LoadCapabilityKey(dir.Write("short.key", "abc\n"));
  ASSERT_FALSE(short_key.ok());
  EXPECT_NE(short_key.error().text().find("fewer than 16 bytes"), std::string::npos);
  EXPECT_FALSE(LoadCapabilityKey(dir.Path("missing.key")).ok());

  // The configuration carries the path of the key file, not the key.
  auto cfg = ParseServerConfig("[auth]\ncapabilityKeyFile = \"/etc/ryxs/cap.key\"");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->Auth.CapabilityKeyFile, "/etc/ryxs/cap.key");
}

}  // namespace
}  // namespace brindlow::ryxs
