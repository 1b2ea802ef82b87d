// Runs against a real gnome-keyring-daemon in a throw-away session (desktop_session.sh).
#include "desktop/keyring.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brindlow::desktop {
namespace {

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never run against a real user's keyring.
    const char* tmp = std::getenv("BRINDLOW_SESSION_TMP");
    if (tmp == nullptr) GTEST_SKIP() << "needs desktop_session.sh";
    ASSERT_FALSE(store.Delete());
  }
  systemCredentials store;
};

TEST_F(KeyringTest, NonASCIICredentialsSurviveSaveThenLoad) {
  const credentials want{"张三@例子.中国", "密码🔑 \"quoted\" <&> \\ end"};
  ASSERT_FALSE(store.Save(want));
  auto got = store.Load();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);

  // The secret is the JSON record with the field names as keys.
  auto raw = KeyringGet(kKeyringService, kKeyringUser);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"Account":"张三@例子.中国","Password":"密码🔑 \"quoted\" \u003c\u0026\u003e \\ end"})");

  // A new Save overwrites the one entry.
  ASSERT_FALSE(store.Save({"b", "c"}));
  EXPECT_EQ(store.Load().value(), (credentials{"b", "c"}));
}

TEST_F(KeyringTest, NothingStored) {
  auto got = store.Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "secret not found in keyring");
  EXPECT_FALSE(store.Delete());  // deleting nothing is no error
  Error raw = KeyringDelete(kKeyringService, kKeyringUser);
  EXPECT_EQ(raw.text(), "secret not found in keyring");
}

TEST_F(KeyringTest, DeleteRemovesTheEntry) {
  ASSERT_FALSE(store.Save({"a", "b"}));
  ASSERT_FALSE(store.Delete());
  EXPECT_EQ(store.Load().error().text(), "secret not found in keyring");
}

TEST_F(KeyringTest, SecretThatIsNotJSONGivesDecodeError) {
  ASSERT_FALSE(KeyringSet(kKeyringService, kKeyringUser, "not json"));
  auto got = store.Load();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text(), "secret not found in keyring");

  // Keys are matched without regard to case; unknown keys are ignored.
  ASSERT_FALSE(KeyringSet(kKeyringService, kKeyringUser, R"({"account":"x","PASSWORD":"y","extra":1})"));
  EXPECT_EQ(store.Load().value(), (credentials{"x", "y"}));
}

TEST_F(KeyringTest, TooBigIsRefused) {
  struct Case {
    std::size_t serviceBytes, secretBytes;
    bool tooBig;
  } cases[] = {
      {16, 2560, false}, {16, 2561, true}, {511, 10, false}, {512, 10, true},
  };
  for (const auto& c : cases) {
    const std::string service = "t" + std::string(c.serviceBytes - 1, 's');
    Error err = KeyringSet(service, kKeyringUser, std::string(c.secretBytes, 'x'));
    if (c.tooBig) {
      EXPECT_EQ(err.text(), "data passed to Set was too big") << c.serviceBytes << "/" << c.secretBytes;
    } else {
      EXPECT_FALSE(err) << err.text();
      EXPECT_FALSE(KeyringDelete(service, kKeyringUser));
    }
  }
  // A record too big for the store is refused by Save and leaves the old entry.
  ASSERT_FALSE(store.Save({"keep", "me"}));
  EXPECT_EQ(store.Save({"a", std::string(3000, 'p')}).text(), "data passed to Set was too big");
  EXPECT_EQ(store.Load().value(), (credentials{"keep", "me"}));
}

}  // namespace
}  // namespace brindlow::desktop
