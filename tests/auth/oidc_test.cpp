// OIDC client credentials against a real HTTPS token endpoint on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "auth/oidc.h"
#include "auth/token_endpoint.h"
#include "base/event.h"
#include "base/runtime.h"
#include "config/v1/common.h"
#include "msg/msg_json.h"
#include "support/run.h"

namespace brindlow::auth {
namespace {

using test::Answer;
using test::SeenRequest;
using test::TokenEndpoint;

// Splices token into the JSON text unescaped, so a test token must hold no quote or backslash.
Answer Token(const std::string& token) { return {200, "application/json", R"({"access_token":")" + token + R"(","token_type":"bearer","expires_in":3600})"}; }
// Both fields come back in the client's error text, as oauth2: "invalid_client" "bad secret",
// which the refusal test compares in full.
Answer InvalidClient() { return {401, "application/json", R"({"error":"invalid_client","error_description":"bad secret"})"}; }

// The Basic header a correct client sends for these credentials, built here from
// the rule (each part URL-escaped, then Base64 of "id:secret").
constexpr const char* kClientID = "my client";
// Each part needs escaping, and the ":" above all: left raw it would look like the separator
// between id and secret.
constexpr const char* kSecret = "p@ss:w/rd";
// Written out by hand: the space becomes "+", "@" becomes %40, ":" becomes %3A and "/" becomes
// %2F; the one bare ":" is the separator.
const std::string kBasic = "Basic " + msg::EncodeBase64("my+client:p%40ss%3Aw%2Frd");

// Fixture for the tests below: Config points a client at a test endpoint, Make builds the setter
// from it, and Login drives one SetLogin to its end. The tests then compare what the setter wrote
// into the message with what the endpoint recorded.
class OidcTest : public ::testing::Test {
 protected:
  // Handed to the setter for its own work; the test's coroutines run on io_ instead.
  NetRuntime runtime_{2};
  asio::io_context io_;

  // The complete, working configuration. Tests start from it and change the one field they are
  // about, so a failure points at that field.
  config::v1::AuthOIDCClientConfig Config(const TokenEndpoint& ep) {
    config::v1::AuthOIDCClientConfig cfg;
    cfg.ClientID = kClientID;
    cfg.ClientSecret = kSecret;
    cfg.Scope = "read write";
    cfg.TokenEndpointURL = ep.url();
    cfg.TrustedCaFile = ep.ca_file();
    return cfg;
  }

  // A creation error is reported here but does not stop the test, and the result is then null, so
  // callers assert on the pointer before they use it.
  std::unique_ptr<OidcAuthProvider> Make(const config::v1::AuthOIDCClientConfig& cfg,
                                         std::vector<std::string> scopes = {}) {
    auto p = NewOidcAuthSetter(std::move(scopes), cfg, runtime_);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // One login through the setter: the error and the key it left.
  std::pair<Error, std::string> Login(OidcAuthProvider& p) {
    // A new message for every call, so an empty key afterwards means that this login wrote none.
    msg::Login login;
    Error err;
    test::RunAsync(io_, [&]() -> Awaitable<void> { err = co_await p.SetLogin(login); });
    return {err, login.PrivilegeKey};
  }
};

// The endpoint accepts nothing but the exact Basic header, so a login that succeeds with a single
// recorded request shows that the header style is tried first.
TEST_F(OidcTest, BasicAuthFormAndTokenOnFirstTry) {
  TokenEndpoint ep(true, [](const SeenRequest& r) { return r.authorization == kBasic ? Token("tok-1") : InvalidClient(); });
  auto cfg = Config(ep);
  cfg.Audience = "ryxs";
  // The space, colon and slashes have to survive form encoding; the endpoint decodes them again
  // before the comparison below.
  cfg.AdditionalEndpointParams = {{"resource", "https://api.example/x y"}};
  auto p = Make(cfg);
  ASSERT_TRUE(p);

  auto [err, key] = Login(*p);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(key, "tok-1");
  auto seen = ep.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/oauth/token");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].authorization, kBasic);
  // The whole map is compared, so a stray field such as client_id, sent in the body as well as in
  // the header, would fail here too.
  const std::map<std::string, std::string> want{{"grant_type", "client_credentials"},
                                                {"scope", "read write"},
                                                {"audience", "ryxs"},
                                                {"resource", "https://api.example/x y"}};
  EXPECT_EQ(seen[0].form, want);
  EXPECT_EQ(p->RememberedStyle(), AuthStyle::kInHeader);

  // Tokens are not cached: every proof is a new request, in the style that worked.
  auto again = Login(*p);
  EXPECT_FALSE(again.first);
  seen = ep.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].authorization, kBasic);
}

// An endpoint that accepts credentials only as form fields. The first login costs two requests,
// header and then form; the second costs one, because the setter keeps the style that worked.
TEST_F(OidcTest, FallsBackToFormCredentialsAndRemembersIt) {
  TokenEndpoint ep(true, [](const SeenRequest& r) {
    // Any Authorization header is refused, even a correct one, which forces the second attempt.
    if (!r.authorization.empty()) return InvalidClient();
    bool ok = r.form.count("client_id") && r.form.at("client_id") == kClientID && r.form.count("client_secret") &&
              r.form.at("client_secret") == kSecret;
    return ok ? Token("tok-form") : InvalidClient();
  });
  auto p = Make(Config(ep));
  ASSERT_TRUE(p);

  auto [err, key] = Login(*p);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(key, "tok-form");
  auto seen = ep.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, kBasic);
  // The two styles are not mixed: the header attempt carries no credentials in its body, and the
  // form attempt has no header.
  EXPECT_FALSE(seen[0].form.count("client_id"));
  EXPECT_EQ(seen[1].authorization, "");
  EXPECT_EQ(seen[1].form.at("grant_type"), "client_credentials");
  EXPECT_EQ(p->RememberedStyle(), AuthStyle::kInParams);

  // Remembered: the next fetch goes straight to form credentials.
  EXPECT_FALSE(Login(*p).first);
  seen = ep.Requests();
  // Two requests from the first login plus one from the second. A setter that had forgotten the
  // style would show four.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].authorization, "");
  EXPECT_EQ(seen[2].form.at("client_id"), kClientID);
}

// When both styles are refused, none is remembered. Each login therefore makes two requests, and
// two logins make the four counted at the end.
TEST_F(OidcTest, RefusedBothWaysLeavesTheKeyEmptyAndTriesBothAgain) {
  TokenEndpoint ep(true, [](const SeenRequest&) { return InvalidClient(); });
  auto p = Make(Config(ep));
  ASSERT_TRUE(p);
  auto [err, key] = Login(*p);
  ASSERT_TRUE(err);
  // The text has three layers: the login prefix, the oauth2 prefix, and then the quoted code and
  // description from the endpoint's JSON.
  EXPECT_EQ(err.text(), R"(couldn't generate OIDC token for login: oauth2: "invalid_client" "bad secret")");
  EXPECT_EQ(key, "");
  EXPECT_EQ(p->RememberedStyle(), AuthStyle::kUnknown);
  Login(*p);
  EXPECT_EQ(ep.Requests().size(), 4u);
}

// How different answers turn into a key or an error. In the form-encoded case the body holds a%2Bb
// and the key must be a+b, so the value is decoded exactly once: a second pass would turn the plus
// into a space.
TEST_F(OidcTest, TokenAnswers) {
  // want_error leaves out the prefix shared by all login errors, which is added in the comparison;
  // an empty one means that the login succeeds.
  struct Case {
    const char* name;
    Answer answer;
    std::string want_key, want_error;
  } cases[] = {
      {"json", Token("abc"), "abc", ""},
      {"form encoded", {200, "application/x-www-form-urlencoded", "access_token=a%2Bb&token_type=bearer"}, "a+b", ""},
      {"missing token", {200, "application/json", R"({"token_type":"bearer"})"}, "",
       "oauth2: server response missing access_token"},
      {"not json", {200, "application/json", "<html>"}, "", "oauth2: cannot parse json: invalid JSON in token response"},
      {"server error without code", {500, "text/html", "boom"}, "",
       "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to c from the endpoint's thread. That holds because ep is destroyed, and
    // its thread joined, at the end of each pass, before c moves on.
    TokenEndpoint ep(true, [&](const SeenRequest&) { return c.answer; });
    auto p = Make(Config(ep));
    ASSERT_TRUE(p);
    auto [err, key] = Login(*p);
    EXPECT_EQ(key, c.want_key);
    EXPECT_EQ(err.text(), c.want_error.empty() ? "" : "couldn't generate OIDC token for login: " + c.want_error);
  }
}

// Which form fields the configuration may change. The blocks share one endpoint, so each reads the
// latest request with back() and the last one compares counts.
TEST_F(OidcTest, FormFieldRules) {
  TokenEndpoint ep(true, [](const SeenRequest&) { return Token("t"); });
  {
    // An empty scope is still sent, with an empty value.
    auto cfg = Config(ep);
    cfg.Scope = "";
    auto p = Make(cfg);
    ASSERT_FALSE(Login(*p).first);
    auto form = ep.Requests().back().form;
    ASSERT_TRUE(form.count("scope"));
    EXPECT_EQ(form.at("scope"), "");
    // The raw body also fixes what the decoded map cannot show: the order of the fields and the
    // bare "scope=" with nothing after it.
    EXPECT_EQ(ep.Requests().back().body, "grant_type=client_credentials&scope=");
  }
  {
    // grant_type may be replaced by an endpoint parameter.
    auto cfg = Config(ep);
    cfg.AdditionalEndpointParams = {{"grant_type", "urn:custom"}};
    auto p = Make(cfg);
    ASSERT_FALSE(Login(*p).first);
    EXPECT_EQ(ep.Requests().back().form.at("grant_type"), "urn:custom");
  }
  // Taken after the two successful logins, so that the check at the end shows whether the refused
  // fetches sent anything.
  const std::size_t before = ep.Requests().size();
  {
    // scope may not: every fetch fails before anything is sent.
    auto cfg = Config(ep);
    cfg.AdditionalEndpointParams = {{"scope", "x"}};
    auto p = Make(cfg);
    // The second pass shows that the refusal is not limited to the first fetch.
    for (int i = 0; i < 2; ++i) {
      auto [err, key] = Login(*p);
      EXPECT_EQ(err.text(), R"(couldn't generate OIDC token for login: oauth2: cannot overwrite parameter "scope")");
    }
  }
  EXPECT_EQ(ep.Requests().size(), before);
}

// Pings and work connections get a token only when their scope is listed. Without it the call
// still succeeds, leaves the key empty and sends no request.
TEST_F(OidcTest, PingAndWorkConnTokensFollowTheirScopes) {
  TokenEndpoint ep(true, [](const SeenRequest&) { return Token("fresh"); });
  struct Case {
    std::vector<std::string> scopes;
    bool ping, work;
  } cases[] = {{{}, false, false}, {{"HeartBeats"}, true, false}, {{"NewWorkConns", "HeartBeats"}, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.scopes));
    auto p = Make(Config(ep), c.scopes);
    // Earlier cases have used the same endpoint, so only the difference from this count belongs to
    // the current one.
    const std::size_t before = ep.Requests().size();
    msg::Ping ping;
    msg::NewWorkConn work;
    test::RunAsync(io_, [&]() -> Awaitable<void> {
      EXPECT_FALSE(co_await p->SetPing(ping));
      EXPECT_FALSE(co_await p->SetNewWorkConn(work));
    });
    EXPECT_EQ(ping.PrivilegeKey, c.ping ? "fresh" : "");
    EXPECT_EQ(work.PrivilegeKey, c.work ? "fresh" : "");
    // The token method stamps a time; this one does not.
    EXPECT_EQ(ping.Timestamp, 0);
    EXPECT_EQ(work.Timestamp, 0);
    // One request per signed message: no scopes give 0, HeartBeats alone gives 1, and both give 2.
    // A token shared between the ping and the work connection would give 1 in the last case.
    EXPECT_EQ(ep.Requests().size() - before, std::size_t(c.ping) + std::size_t(c.work));
  }
}

// Eight fetches overlap on one setter, four for pings and four for work connections. All must get
// their token, and the remembered style must come out as if they had run one by one.
TEST_F(OidcTest, ConcurrentProofsShareOneSetter) {
  TokenEndpoint ep(true, [](const SeenRequest&) { return Token("t"); });
  auto p = Make(Config(ep), {"HeartBeats", "NewWorkConns"});
  std::vector<msg::Ping> pings(4);
  std::vector<msg::NewWorkConn> works(4);
  int done = 0;
  Event all_done;
  auto finished = [&] {
    // The eighth coroutine to finish releases the wait below: four rounds with two coroutines
    // each.
    if (++done == 8) all_done.Set();
  };
  test::RunAsync(io_, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 4; ++i) {
      // i is captured by value because the loop moves on while the coroutine is suspended; by
      // reference, the coroutines could use another's slot or run past the end of the vector.
      asio::co_spawn(ex, [&, i]() -> Awaitable<void> {
        EXPECT_FALSE(co_await p->SetPing(pings[i]));
        finished();
      }, asio::detached);
      asio::co_spawn(ex, [&, i]() -> Awaitable<void> {
        EXPECT_FALSE(co_await p->SetNewWorkConn(works[i]));
        finished();
      }, asio::detached);
    }
    // The coroutines are detached and refer to locals of this test, so the outer one has to stay
    // until all eight have reported.
    co_await all_done.Wait();
  });
  for (const auto& ping : pings) EXPECT_EQ(ping.PrivilegeKey, "t");
  for (const auto& w : works) EXPECT_EQ(w.PrivilegeKey, "t");
  EXPECT_EQ(p->RememberedStyle(), AuthStyle::kInHeader);
}

// With neither a CA file, a proxy nor skip-verify configured, the setter builds no HTTP client of
// its own, which shows as a null http_client().
TEST_F(OidcTest, OnlyAudienceUsesTheDefaultClient) {
  // Plain HTTP, so the process default client (system roots) can reach it.
  TokenEndpoint ep(false, [](const SeenRequest&) { return Token("t"); });
  config::v1::AuthOIDCClientConfig cfg;
  cfg.Audience = "aud";
  cfg.TokenEndpointURL = ep.url();
  auto p = Make(cfg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->http_client(), nullptr);
  // The audience travels as an ordinary endpoint parameter. The scope is not among them, yet the
  // recorded form below still has it, with an empty value.
  EXPECT_EQ(p->token_generator().endpoint_params, (std::map<std::string, std::string>{{"audience", "aud"}}));
  ASSERT_FALSE(Login(*p).first);
  EXPECT_EQ(ep.Requests().at(0).form,
            (std::map<std::string, std::string>{{"audience", "aud"}, {"grant_type", "client_credentials"}, {"scope", ""}}));
}

// Goes through the four combinations of CA file and skip-verify. The outcome follows the CA file
// alone: the endpoint's certificate is self-signed, so a client that was not given it fails,
// whatever the skip-verify setting.
TEST_F(OidcTest, CertificateIsAlwaysVerified) {
  TokenEndpoint ep(true, [](const SeenRequest&) { return Token("t"); });
  struct Case {
    const char* name;
    bool ca_file, skip_verify;
    bool want_ok;
  } cases[] = {
      {"system roots do not know the endpoint", false, false, false},
      {"skip-verify does not switch verification off", false, true, false},
      {"the configured CA file is trusted", true, false, true},
      {"skip-verify with the CA file still verifies against it", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Config(ep);
    if (!c.ca_file) cfg.TrustedCaFile.clear();
    cfg.InsecureSkipVerify = c.skip_verify;
    auto p = Make(cfg);
    ASSERT_TRUE(p);
    // Either setting is enough for a dedicated client, so only the first case uses the shared
    // default one.
    EXPECT_EQ(p->http_client() != nullptr, c.ca_file || c.skip_verify);
    auto [err, key] = Login(*p);
    EXPECT_EQ(!err, c.want_ok) << err.text();
    if (!c.want_ok) {
      // Only the part naming the request is checked, as the reason after it comes from the TLS
      // layer.
      EXPECT_NE(err.text().find("Post \"" + ep.url() + "\": "), std::string::npos) << err.text();
    }
  }
  // Only the two trusting clients got past the handshake.
  EXPECT_EQ(ep.Requests().size(), 2u);
}

// A configured CA file has to match this endpoint. Both endpoints present a certificate for
// "localhost", so the name fits and only the issuer is wrong.
TEST_F(OidcTest, OtherRootsAreNotTrustedWhenACaFileIsSet) {
  TokenEndpoint ep(true, [](const SeenRequest&) { return Token("t"); });
  TokenEndpoint other(true, [](const SeenRequest&) { return Token("t"); });
  auto cfg = Config(ep);
  cfg.TrustedCaFile = other.ca_file();  // a valid CA, but not the endpoint's
  auto p = Make(cfg);
  ASSERT_TRUE(p);
  EXPECT_TRUE(Login(*p).first);
  // The client gives up during the handshake, before it has sent an HTTP request to record.
  EXPECT_TRUE(ep.Requests().empty());
}

// Errors that must appear when the setter is created, not at the first login. It calls
// NewOidcAuthSetter directly because Make expects success.
TEST_F(OidcTest, DedicatedClientCreationErrors) {
  const std::string no_certs = test::WriteTempFile("empty.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::string ca_file, proxy;
    std::string want;
  } cases[] = {
      {"missing CA file", "/nonexistent/ca.pem", "",
       R"(failed to create OIDC HTTP client: failed to read OIDC CA certificate file "/nonexistent/ca.pem": )"
       R"(open /nonexistent/ca.pem: no such file or directory)"},
      {"CA file without certificates", no_certs, "",
       "failed to create OIDC HTTP client: failed to parse OIDC CA certificate from file \"" + no_certs + "\""},
      {"proxy URL that does not parse", "", "http://[::1", "failed to create OIDC HTTP client: failed to parse OIDC proxy URL \"http://[::1\": parse \"http://[::1\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::v1::AuthOIDCClientConfig cfg;
    // Nothing has to listen here: creation fails before a token is requested.
    cfg.TokenEndpointURL = "https://localhost/token";
    cfg.TrustedCaFile = c.ca_file;
    cfg.ProxyURL = c.proxy;
    auto p = NewOidcAuthSetter({}, cfg, runtime_);
    ASSERT_FALSE(p.ok());
    // Only the beginning is compared. In the proxy case the expected text stops at the last ": ",
    // which leaves the URL parser's own reason open.
    EXPECT_EQ(p.error().text().substr(0, c.want.size()), c.want) << p.error().text();
  }
  // WriteTempFile makes a folder for each file, so the parent is what has to go.
  std::filesystem::remove_all(std::filesystem::path(no_certs).parent_path());
}

// The request reaches the endpoint through the proxy's CONNECT tunnel, with TLS running inside it,
// so the endpoint's CA file is still needed.
TEST_F(OidcTest, ProxyURLCarriesEveryRequest) {
  TokenEndpoint ep(true, [](const SeenRequest&) { return Token("via-proxy"); });
  test::ConnectProxy proxy;
  auto cfg = Config(ep);
  cfg.ProxyURL = proxy.url();
  auto p = Make(cfg);
  ASSERT_TRUE(p);
  auto [err, key] = Login(*p);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(key, "via-proxy");
  // Cuts out the port in two steps: ".../localhost:4433/oauth/token" first gives
  // "4433/oauth/token", then "4433".
  auto port = ep.url().substr(ep.url().rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  // Exactly one tunnel, asked for by name: the client leaves resolving "localhost" to the proxy.
  EXPECT_EQ(proxy.Tunnels(), std::vector<std::string>{"localhost:" + port});
}

// A setter with its own client, here because of the CA file, goes straight to the endpoint even
// when the environment names a proxy.
TEST_F(OidcTest, DedicatedClientWithoutProxyIgnoresTheEnvironment) {
  TokenEndpoint ep(true, [](const SeenRequest&) { return Token("direct"); });
  test::ConnectProxy proxy;
  // Each test runs in a process of its own under ctest; restore for direct runs.
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  // Creation and login both happen while the variables are set, so reading them at either moment
  // would send the request to the proxy and leave a tunnel in its record.
  auto p = Make(Config(ep));
  auto [err, key] = Login(*p);
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(key, "direct");
  EXPECT_TRUE(proxy.Tunnels().empty());
}

}  // namespace
}  // namespace brindlow::auth
