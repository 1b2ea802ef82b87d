// The shared-token method and the choice of method.
#include <gtest/gtest.h>

#include "auth/auth_key.h"
#include "auth/setter.h"
#include "auth/token.h"
#include "base/runtime.h"
#include "config/v1/common.h"
#include "msg/frame.h"
#include "msg/msg_json.h"
#include "support/run.h"

namespace brindlow::auth {
namespace {

using namespace std::chrono_literals;

// The key is the MD5 of the token followed directly by the timestamp in decimal, in lower-case
// hex. There is no separator, a minus sign is kept, zero still adds its digit, and an empty token
// leaves the timestamp alone.
TEST(AuthKey, Md5OfTokenAndDecimalTimestamp) {
  struct Case {
    std::string token;
    std::int64_t timestamp;
    std::string want;  // from md5sum over the same bytes
  } cases[] = {
      {"abc", 1700000000, "22bd6333f840eeeee03ad14f75fd96ac"},  // "abc1700000000"
      {"", 1700000000, "24920decf83f6960b80f737a28eeafc1"},     // "1700000000"
      {"tok", -5, "566f066b3124854a6d83a9e0a7f16d41"},          // "tok-5"
      {"tok", 0, "d30addad326b564602ae475da6541e8d"},           // "tok0"
  };
  for (const auto& c : cases) EXPECT_EQ(GetAuthKey(c.token, c.timestamp), c.want) << c.token << c.timestamp;
}

// A token setter on a clock the test moves.
class TokenSetterTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1700000000;
  // Set to kStart seconds after the epoch, so a stamped message must show exactly that number
  // until a test moves the clock.
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kStart))};
  asio::io_context io_;

  // Returns once body's coroutine has finished. body lives in this frame for all that time, which
  // keeps the lambda's captures valid across its suspensions.
  template <class F>
  void Run(F body) {
    test::RunAsync(io_, [&]() -> Awaitable<void> { co_await body(); });
  }
};

// A login is signed even without scopes. Its timestamp of 1234 differs from the clock's, so the
// check shows that the setter signs the value it finds and does not stamp its own.
TEST_F(TokenSetterTest, LoginKeyIsOverTheLoginsOwnTimestamp) {
  TokenAuthSetterVerifier setter({}, "secret", clock_);
  msg::Login login;
  login.Timestamp = 1234;
  Run([&]() -> Awaitable<void> { EXPECT_FALSE(co_await setter.SetLogin(login)); });
  EXPECT_EQ(login.PrivilegeKey, GetAuthKey("secret", 1234));
  EXPECT_EQ(login.Timestamp, 1234);
}

// Unlike the login, these two messages are stamped and signed by the setter, and only if their
// scope is listed. Without it the call succeeds and leaves the message alone.
TEST_F(TokenSetterTest, PingsAndWorkConnsCarryAKeyOnlyWithTheirScope) {
  struct Case {
    std::vector<std::string> scopes;
    bool ping_signed, work_signed;
  } cases[] = {
      {{}, false, false},
      {{"HeartBeats"}, true, false},
      {{"NewWorkConns"}, false, true},
      {{"HeartBeats", "NewWorkConns"}, true, true},
      {{"heartbeats", "newworkconns"}, false, false},  // scope names are exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.scopes));
    TokenAuthSetterVerifier setter(c.scopes, "secret", clock_);
    msg::Ping ping;
    msg::NewWorkConn work;
    work.RunID = "run";
    Run([&]() -> Awaitable<void> {
      EXPECT_FALSE(co_await setter.SetPing(ping));
      EXPECT_FALSE(co_await setter.SetNewWorkConn(work));
    });
    if (c.ping_signed) {
      EXPECT_EQ(ping.Timestamp, kStart);
      EXPECT_EQ(ping.PrivilegeKey, GetAuthKey("secret", kStart));
    } else {
      // An unsigned ping goes out as the empty body.
      EXPECT_EQ(msg::MarshalBody(ping), "{}");
    }
    if (c.work_signed) {
      EXPECT_EQ(work.Timestamp, kStart);
      EXPECT_EQ(work.PrivilegeKey, GetAuthKey("secret", kStart));
    } else {
      // RunID was filled in by the caller and must survive; key and timestamp keep their defaults.
      EXPECT_EQ(work, (msg::NewWorkConn{"run", "", 0}));
    }
  }
}

// The clock is read for every message. After steps of 30 and 5 seconds the stamps are kStart,
// kStart + 30 and kStart + 35, and the key changes with them.
TEST_F(TokenSetterTest, EveryProofTakesAFreshTimestamp) {
  TokenAuthSetterVerifier setter({"HeartBeats", "NewWorkConns"}, "secret", clock_);
  msg::Ping first, second;
  msg::NewWorkConn work;
  Run([&]() -> Awaitable<void> {
    co_await setter.SetPing(first);
    clock_.Advance(30s);
    co_await setter.SetPing(second);
    clock_.Advance(5s);
    co_await setter.SetNewWorkConn(work);
  });
  EXPECT_EQ(first.Timestamp, kStart);
  EXPECT_EQ(second.Timestamp, kStart + 30);
  EXPECT_EQ(second.PrivilegeKey, GetAuthKey("secret", kStart + 30));
  EXPECT_NE(first.PrivilegeKey, second.PrivilegeKey);
  EXPECT_EQ(work.Timestamp, kStart + 35);
  EXPECT_EQ(work.PrivilegeKey, GetAuthKey("secret", kStart + 35));
}

// One configuration is reused and only its Method changes. The token setter is recognised by its
// type; for "oidc" it is enough that the result is a different one.
TEST(NewAuthSetter, MethodSelectsTheSetter) {
  NetRuntime runtime(1);
  config::v1::AuthClientConfig cfg;
  cfg.Method = "token";
  cfg.Token = "t";
  auto token = NewAuthSetter(cfg, runtime);
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_NE(dynamic_cast<TokenAuthSetterVerifier*>(token->get()), nullptr);

  cfg.Method = "oidc";
  // No endpoint has to answer here, because creating the setter does not fetch a token.
  cfg.OIDC.TokenEndpointURL = "http://127.0.0.1:1/token";
  auto oidc = NewAuthSetter(cfg, runtime);
  ASSERT_TRUE(oidc.ok()) << oidc.error().text();
  EXPECT_EQ(dynamic_cast<TokenAuthSetterVerifier*>(oidc->get()), nullptr);

  // Names are matched exactly: an empty method does not fall back to a default, and "Token" with a
  // capital is unknown. The error repeats the name as given.
  for (std::string method : {"", "Token", "jwt"}) {
    cfg.Method = method;
    auto bad = NewAuthSetter(cfg, runtime);
    ASSERT_FALSE(bad.ok()) << method;
    EXPECT_EQ(bad.error().text(), "unsupported auth method: " + method);
  }
}

}  // namespace
}  // namespace brindlow::auth
