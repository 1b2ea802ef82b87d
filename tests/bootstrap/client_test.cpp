// The client against a real HTTPS configuration service on loopback.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/hex.h"
#include "base/runtime.h"
#include "bootstrap/client.h"
#include "bootstrap/config_service.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "version/client_version.h"

namespace brindlow::bootstrap {
namespace {

using test::ConfigService;
using test::ServiceReply;
using test::ServiceRequest;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kUser = "alice";
// ExpectKind searches error texts for this value, and several replies embed it to test redaction.
// It must therefore not be a substring of any expected message.
constexpr const char* kPassword = "s3cr3t-pw";

// The digest is computed from the content, so a snapshot passes the sha256 check unless a test
// overwrites the field afterwards. With an empty announce, the bootstrapEndpoint key is left out
// rather than sent blank.
Json Snapshot(const std::string& content = "serverAddr = \"127.0.0.1\"\n", const std::string& announce = "") {
  Json s = {{"version", "7"}, {"tunnelVersion", "t1"}, {"content", content}, {"sha256", Sha256Hex(content)},
            {"runtimeCapability", "cap-abc"}, {"runtimeCapabilityExpiresAt", 1900000000}};
  if (!announce.empty()) s["bootstrapEndpoint"] = announce;
  return s;
}

// A snapshot whose children nest `levels` deep.
Json Deep(int levels) {
  Json s = Snapshot();
  // Each pass wraps the whole value so far in a one-element configs array, so Deep(2) is an object
  // holding an object holding the plain snapshot.
  for (int i = 0; i < levels; ++i) s = Json{{"version", "1"}, {"configs", Json::array({s})}};
  return s;
}

ServiceReply Reply(int status, const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ServiceReply r;
  r.status = status;
  r.body = body;
  r.headers = std::move(headers);
  return r;
}

ServiceReply Ok(const Json& snapshot = Snapshot()) { return Reply(200, Json{{"code", 0}, {"data", snapshot}}.dump()); }

// Every text of an error and its causes.
std::string ChainText(const Error& err) {
  std::string all;
  // The walk ends at the first empty error, which converts to false. Causes are included because a
  // secret could sit in a wrapped error while the outer text looks harmless.
  for (Error e = err; e; e = e.cause()) all += e.text() + "\n";
  return all;
}

// Runs fetches on the runtime's executor while the test thread blocks for the result. The runtime
// belongs to the base fixture, so members of a derived fixture, such as its client, are destroyed
// before it.
class ClientTest : public ::testing::Test {
 protected:
  // Gives null when the client cannot be built. ASSERT macros cannot be used in a function that
  // returns a value, so callers have to check the pointer themselves.
  std::shared_ptr<Client> NewFor(const std::string& url, const std::string& ca_file,
                                 std::chrono::milliseconds timeout = 10s) {
    HttpClient http;
    http.extra_ca_file = ca_file;
    auto c = NewClient(rt_, url, http, timeout, "");
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c ? *c : nullptr;
  }

  // Bridges the coroutine API to a blocking call. The coroutine refers to this function's
  // parameters and promise by reference, so the function must not return before the result is set;
  // get() at the end ensures that.
  Result<Config> FetchNow(Client& client, ContextPtr ctx = Background(), std::string user = kUser,
                          std::string password = kPassword) {
    std::promise<Result<Config>> done;
    asio::co_spawn(
        rt_.executor(),
        [&]() -> Awaitable<void> {
          auto r = co_await client.Fetch(ctx, user, password);
          done.set_value(std::move(r));
        },
        asio::detached);
    // The future may be taken after the coroutine has already set the value, because the promise's
    // shared state keeps it. The 60s wait is longer than the client time-outs used in these tests,
    // which are at most 30s.
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }

  NetRuntime rt_;
};

enum class Kind { kOk, kPlain, kRetryable, kAuthentication };

// Checks outcome, text and kind together. For kOk the text is ignored. For kPlain both kind checks
// must be false, and a retryable error must not count as an authentication error as well, or the
// other way round.
void ExpectKind(const Result<Config>& r, Kind want, const std::string& want_text) {
  if (want == Kind::kOk) {
    EXPECT_TRUE(r.ok()) << r.error().text();
    return;
  }
  // Returns from this helper before error() is used on a success; the calling test goes on.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), want_text);
  EXPECT_EQ(r.error().Is(kRetryableError), want == Kind::kRetryable);
  EXPECT_EQ(r.error().Is(kAuthenticationError), want == Kind::kAuthentication);
  // Applied to every expected failure, so a new failure case gets the leak check without asking
  // for it.
  EXPECT_EQ(ChainText(r.error()).find(kPassword), std::string::npos) << ChainText(r.error());
}

// One service and one client serve the whole table, and only the handler changes between cases. An
// earlier failure must therefore not influence how the next reply is classified.
TEST_F(ClientTest, ResponsesAreClassified) {
  ConfigService svc([](const ServiceRequest&) { return Ok(); });
  auto client = NewFor(svc.url(), svc.ca_file());
  ASSERT_TRUE(client);
  const Json snap = Snapshot();
  Json bad_digest = snap;
  // The digest is well formed but belongs to another text, so the comparison fails rather than the
  // parsing.
  bad_digest["sha256"] = Sha256Hex("other");
  // Builds the response envelope from the extra fields plus the code. A discarded value means that
  // the code key is left out, because null is itself a code that one case has to send.
  auto env = [&](Json code, Json extra = Json::object()) {
    Json e = extra;
    if (!code.is_discarded()) e["code"] = code;
    return e.dump();
  };
  const Json none = Json(Json::value_t::discarded);
  // Reuses a 200 and a 401 with a body that breaks off. The 200 needs its body and becomes
  // retryable, while the 401 is classified by status alone and loses just its message.
  ServiceReply truncated200 = Reply(200, "{\"code\":0");
  truncated200.mode = ServiceReply::kTruncated;
  ServiceReply truncated401 = Reply(401, "{\"message\":\"no\"");
  truncated401.mode = ServiceReply::kTruncated;

  struct Case {
    std::string name;
    ServiceReply reply;
    Kind kind;
    std::string text;
  };
  // Stands in when a refusal carries no usable text. A blank message or error counts as absent:
  // message "" with error " " gives this wording, while a blank message with error "slow" gives
  // "slow".
  const std::string rejected = "remote configuration request rejected";
  // Envelope codes are trimmed and compared without case, and 0 and 200 both mean success. In a
  // refusal, message is preferred over error. By HTTP status, 401 and 403 are authentication
  // errors, 408, 429, 500 and 503 are retryable, and 300 and 404 are neither. A 403 inside a 200
  // envelope is also an authentication error. Redaction covers the password that was sent and
  // values after "password =", so "AUTH_s3cr3t-pw password=x" is shown as "AUTH_[redacted]
  // password=[redacted]".
  const std::vector<Case> cases = {
      {"number 0", Reply(200, env(0, {{"data", snap}})), Kind::kOk, ""},
      {"ok in lower case", Reply(200, env("ok", {{"data", snap}})), Kind::kOk, ""},
      {"padded SUCCESS", Reply(200, env(" SUCCESS ", {{"data", snap}})), Kind::kOk, ""},
      {"number 200", Reply(200, env(200, {{"data", snap}})), Kind::kOk, ""},
      {"keys in another case", Reply(200, Json{{"Code", "0"}, {"DATA", snap}}.dump()), Kind::kOk, ""},
      {"boolean code", Reply(200, env(true, {{"data", snap}})), Kind::kPlain, "bootstrap response code is invalid"},
      {"missing code", Reply(200, env(none, {{"data", snap}})), Kind::kPlain, "bootstrap response code is invalid"},
      {"blank code", Reply(200, env("  ", {{"data", snap}})), Kind::kPlain, "bootstrap response code is invalid"},
      {"null code", Reply(200, env(nullptr, {{"data", snap}})), Kind::kPlain, "bootstrap response code is invalid"},
      {"no data", Reply(200, env(0)), Kind::kPlain, "bootstrap response configuration is missing"},
      {"null data", Reply(200, env(0, {{"data", nullptr}})), Kind::kPlain, "bootstrap response configuration is missing"},
      {"not JSON", Reply(200, "<html>"), Kind::kPlain, "bootstrap response is not valid JSON"},
      {"empty body", Reply(200, ""), Kind::kPlain, "bootstrap response is not valid JSON"},
      {"message of wrong type", Reply(200, env(0, {{"data", snap}, {"message", 5}})), Kind::kPlain,
       "bootstrap response is not valid JSON"},
      {"snapshot field of wrong type", Reply(200, env(0, {{"data", {{"version", 1}}}})), Kind::kPlain,
       "bootstrap response is not valid JSON"},
      {"snapshots nested too deep", Reply(200, env(0, {{"data", Deep(40)}})), Kind::kPlain,
       "bootstrap response is not valid JSON"},
      {"digest mismatch", Reply(200, env(0, {{"data", bad_digest}})), Kind::kPlain,
       "bootstrap response configuration sha256 mismatch"},
      {"auth refusal without message", Reply(200, env("RYXC_CONFIG_AUTH_FAILED", {{"message", ""}, {"error", " "}})),
       Kind::kAuthentication, "bootstrap config service error (RYXC_CONFIG_AUTH_FAILED): " + rejected},
      {"rate limited", Reply(200, env("RYXC_CONFIG_RATE_LIMITED", {{"message", " slow down "}})), Kind::kPlain,
       "bootstrap config service error (RYXC_CONFIG_RATE_LIMITED): slow down"},
      {"no tunnels, error text used", Reply(200, env("RYXC_CONFIG_NO_TUNNELS", {{"error", "empty account"}})),
       Kind::kPlain, "bootstrap config service error (RYXC_CONFIG_NO_TUNNELS): empty account"},
      {"credential code", Reply(200, env("e_credential_expired")), Kind::kAuthentication,
       "bootstrap config service error (e_credential_expired): " + rejected},
      {"numeric 403 code", Reply(200, env(403)), Kind::kAuthentication,
       "bootstrap config service error (403): " + rejected},
      {"refusal message redacted", Reply(200, env("E1", {{"message", std::string("bad password: ") + kPassword}})),
       Kind::kPlain, "bootstrap config service error (E1): bad password: [redacted]"},
      // The code is the service's text too; the kind is still taken from the code as sent.
      {"refusal code redacted", Reply(200, env(std::string("E_") + kPassword)), Kind::kPlain,
       "bootstrap config service error (E_[redacted]): " + rejected},
      {"auth code redacted", Reply(200, env(std::string("AUTH_") + kPassword + " password=x")), Kind::kAuthentication,
       "bootstrap config service error (AUTH_[redacted] password=[redacted]): " + rejected},
      {"HTTP 401 without body", Reply(401, ""), Kind::kAuthentication, "bootstrap config service returned HTTP 401"},
      {"HTTP 403 with message", Reply(403, Json{{"message", "locked"}}.dump()), Kind::kAuthentication,
       "bootstrap config service returned HTTP 403: locked"},
      {"HTTP 503 redacted", Reply(503, Json{{"message", std::string("db password = hunter2; user pw ") + kPassword}}.dump()),
       Kind::kRetryable, "bootstrap config service returned HTTP 503: db password = [redacted]; user pw [redacted]"},
      {"HTTP 429 error text", Reply(429, Json{{"message", " "}, {"error", "slow"}}.dump()), Kind::kRetryable,
       "bootstrap config service returned HTTP 429: slow"},
      {"HTTP 408", Reply(408, "{}"), Kind::kRetryable, "bootstrap config service returned HTTP 408"},
      {"HTTP 500 not JSON", Reply(500, "<html>oops</html>"), Kind::kRetryable, "bootstrap config service returned HTTP 500"},
      {"HTTP 404", Reply(404, Json{{"message", "nope"}}.dump()), Kind::kPlain, "bootstrap config service returned HTTP 404: nope"},
      {"HTTP 300 without Location", Reply(300, "{}"), Kind::kPlain, "bootstrap config service returned HTTP 300"},
      {"body cut short", truncated200, Kind::kRetryable, "bootstrap response could not be read"},
      {"401 body cut short", truncated401, Kind::kAuthentication, "bootstrap config service returned HTTP 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is copied into the handler, which stays installed after the loop variable is gone.
    svc.SetHandler([reply = c.reply](const ServiceRequest&) { return reply; });
    ExpectKind(FetchNow(*client), c.kind, c.text);
  }
}

TEST_F(ClientTest, SuccessSendsTheAccountAndReturnsTheSnapshot) {
  ConfigService svc([](const ServiceRequest&) { return Ok(); });
  HttpClient http;
  http.extra_ca_file = svc.ca_file();
  // The blanks around the URL and the version are trimmed, as the endpoint and body checks below
  // show. The user name in the fetch is padded too, but must keep its blanks.
  auto client = NewClient(rt_, "  " + svc.url() + " ", http, 10s, " v2 ");
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ((*client)->endpoint(), svc.url());

  auto r = FetchNow(**client, Background(), " alice ", kPassword);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Version, "7");
  EXPECT_EQ(r->RuntimeCapability, "cap-abc");
  EXPECT_EQ(r->RuntimeCapabilityExpiresAt, 1900000000);
  // Snapshot() sends no refresh interval, and an absent one must stay distinguishable from zero.
  EXPECT_FALSE(r->RefreshIntervalSeconds.has_value());
  EXPECT_EQ(r->fetchedFromEndpoint, svc.url());

  auto seen = svc.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/ryxc/config");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Key order is part of the exchange; credentials go out exactly as typed.
  EXPECT_EQ(seen[0].body, std::string("{\"version\":\"v2\",\"clientVersion\":\"") + std::string(brindlow::ClientVersion()) +
                              "\",\"credential\":{\"username\":\" alice \",\"password\":\"s3cr3t-pw\"}}");
}

TEST_F(ClientTest, ArgumentErrorsComeBeforeAnyExchange) {
  ConfigService svc([](const ServiceRequest&) { return Ok(); });
  auto client = NewFor(svc.url(), svc.ca_file());
  ASSERT_TRUE(client);
  ExpectKind(FetchNow(*client, nullptr), Kind::kPlain, "bootstrap request context is nil");
  // A password of blanks counts as missing even though a user name is given. The trimming serves
  // this check alone, since accepted credentials are sent untrimmed.
  ExpectKind(FetchNow(*client, Background(), kUser, "  "), Kind::kPlain,
             "bootstrap username and password must be provided together");
  // Shows that both calls above were turned away locally; a request that was sent and then failed
  // would be listed here.
  EXPECT_TRUE(svc.Requests().empty());

  // The endpoint is checked when the client is built, so a bad URL never gets as far as a fetch.
  EXPECT_EQ(NewClient(rt_, "http://localhost/", std::nullopt, 0ms, "").error().text(),
            "bootstrap endpoint must use https");
  EXPECT_EQ(NewClient(rt_, "https://u:p@localhost/", std::nullopt, 0ms, "").error().text(),
            "bootstrap endpoint must not contain embedded credentials");
  HttpClient missing_ca;
  missing_ca.extra_ca_file = "/nonexistent/ca.pem";
  // An unreadable CA file also fails at construction instead of showing up later as a TLS error.
  EXPECT_FALSE(NewClient(rt_, svc.url(), missing_ca, 0ms, "").ok());
  EXPECT_EQ(DefaultEndpoint().substr(0, 8), "https://");
  EXPECT_TRUE(validateEndpoint(DefaultEndpoint()).ok());
}

TEST_F(ClientTest, RedirectsFollowedWithinTheOrigin) {
  std::atomic<int> n{0};
  ConfigService svc([&](const ServiceRequest& req) {
    // A long redirect body is not read to its end; the redirect is followed all the same.
    if (req.target == "/api/v1/ryxc/config") return Reply(307, std::string(1 << 20, 'r'), {{"Location", "/moved?x=1"}});
    // The target is compared with its query. If the client dropped "?x=1", this line would not
    // match, the service would answer Ok at once, and the request count below would be two instead
    // of three.
    if (req.target == "/moved?x=1") return Reply(302, "", {{"Location", "/final"}});
    return Ok();
  });
  auto client = NewFor(svc.url(), svc.ca_file());
  ASSERT_TRUE(client);
  auto r = FetchNow(*client);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // fetchedFromEndpoint names the endpoint asked, not where the redirects led.
  EXPECT_EQ(r->fetchedFromEndpoint, svc.url());
  auto seen = svc.Requests();
  // The first request plus one for each of the two redirects.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");  // 307 repeats the request with its body
  EXPECT_EQ(seen[1].body, seen[0].body);
  EXPECT_EQ(seen[2].method, "GET");   // 302 turns it into a GET
  EXPECT_EQ(seen[2].target, "/final");
}

TEST_F(ClientTest, RedirectsRefused) {
  ConfigService svc([](const ServiceRequest&) { return Ok(); });
  auto client = NewFor(svc.url(), svc.ca_file());
  ASSERT_TRUE(client);
  const std::string port = svc.origin().substr(svc.origin().rfind(':'));
  struct Case {
    std::string location;
    // Points at the error object itself, so that a case can be checked with IsSame as well as by
    // text.
    const Error* refusal;
  };
  // The entries change the host, the port and the scheme in turn. The last is also another origin,
  // yet it must be reported as not HTTPS, so the scheme check takes precedence.
  const std::vector<Case> cases = {
      {"https://127.0.0.1" + port + "/api", &errRedirectCrossOrigin()},  // same address, other host name
      {"https://localhost:1/api", &errRedirectCrossOrigin()},
      {"http://localhost" + port + "/api", &errRedirectNotHTTPS()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // Requests pile up over the cases, so the count is compared with its value before the fetch.
    // One more means that only the redirecting reply was fetched; following the first case, which
    // leads back to this service, would add a second.
    const std::size_t before = svc.Requests().size();
    svc.SetHandler([loc = c.location](const ServiceRequest&) { return Reply(302, "", {{"Location", loc}}); });
    auto r = FetchNow(*client);
    ExpectKind(r, Kind::kPlain, c.refusal->text());
    EXPECT_TRUE(r.error().IsSame(*c.refusal));
    EXPECT_EQ(svc.Requests().size(), before + 1);
  }
}

TEST_F(ClientTest, RedirectChainLimit) {
  std::atomic<int> served{0};
  // A plain int is enough because it changes only between fetches, when no request is being
  // served. The counter is atomic, being raised in the handler and read by the test.
  int redirects = 0;
  ConfigService svc([&](const ServiceRequest&) {
    // The old value of served is compared. With redirects at 9, requests numbered 0 to 8 are
    // redirected and the tenth gets Ok, leaving served at 10.
    if (served++ < redirects) return Reply(308, "", {{"Location", "/api/v1/ryxc/config"}});
    return Ok();
  });
  auto client = NewFor(svc.url(), svc.ca_file());
  ASSERT_TRUE(client);

  redirects = 9;  // ten requests in all: allowed
  ExpectKind(FetchNow(*client), Kind::kOk, "");
  EXPECT_EQ(served.load(), 10);

  // Without the reset the second run would start at 10, and the count below would no longer give
  // the requests of that run.
  served = 0;
  redirects = 1000;  // a loop: the eleventh request is never made
  ExpectKind(FetchNow(*client), Kind::kPlain, "bootstrap redirect limit exceeded");
  EXPECT_EQ(served.load(), 10);
}

TEST_F(ClientTest, BodyLimitAtTheBoundary) {
  ConfigService svc([](const ServiceRequest&) { return Ok(); });
  auto client = NewFor(svc.url(), svc.ca_file());
  ASSERT_TRUE(client);
  // 8,388,608 bytes. The limit is inclusive: a body of exactly this size passes and one byte more
  // is refused.
  const std::size_t limit = 8 * 1024 * 1024;
  std::string body = Json{{"code", 0}, {"data", Snapshot()}}.dump();
  body.resize(limit, ' ');  // trailing white space keeps it valid JSON

  svc.SetHandler([body](const ServiceRequest&) { return Reply(200, body); });
  ExpectKind(FetchNow(*client), Kind::kOk, "");
  // An oversized body outranks the status. A 503 would normally be retryable, but here it must
  // give the same plain error as the 200.
  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    svc.SetHandler([body, status](const ServiceRequest&) { return Reply(status, body + " "); });
    ExpectKind(FetchNow(*client), Kind::kPlain, "bootstrap response is too large");
  }
}

TEST_F(ClientTest, TransportFailures) {
  ConfigService trusted([](const ServiceRequest&) { return Ok(); });
  // The certificate is issued for other.example while the URL still leads to this service, so with
  // its CA file loaded the name is the one thing that does not match.
  ConfigService misnamed([](const ServiceRequest&) { return Ok(); }, {"other.example"});
  const std::string tls_text = "bootstrap TLS certificate verification failed; keeping TLS verification enabled";

  // Nobody trusts this certificate: the system roots alone do not know it.
  auto untrusted = NewFor(trusted.url(), "");
  ASSERT_TRUE(untrusted);
  // Both certificate problems share one text and count as retryable. The text also says that
  // verification stays enabled.
  ExpectKind(FetchNow(*untrusted), Kind::kRetryable, tls_text);
  // The handshake fails before any HTTP request is written, so the credentials never reach the
  // service.
  EXPECT_TRUE(trusted.Requests().empty());

  // Trusted, but issued for another name.
  auto wrong_name = NewFor(misnamed.url(), misnamed.ca_file());
  ASSERT_TRUE(wrong_name);
  ExpectKind(FetchNow(*wrong_name), Kind::kRetryable, tls_text);

  // A port nobody listens on.
  std::string closed_url;
  {
    asio::io_context io;
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of this
    // scope, which leaves a port number with no listener behind it.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_url = "https://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/api/v1/ryxc/config";
  }
  auto refused = NewFor(closed_url, "");
  ASSERT_TRUE(refused);
  ExpectKind(FetchNow(*refused), Kind::kRetryable, "bootstrap network connection failed");
}

TEST_F(ClientTest, TimeOutsAndCancellation) {
  // The service accepts the request and then holds it, so each fetch can end only by a time-out or
  // a cancellation.
  ConfigService svc([](const ServiceRequest&) {
    ServiceReply r;
    r.mode = ServiceReply::kHang;
    return r;
  });

  // The client's own time-out: transient, the caller's context is still alive.
  auto short_client = NewFor(svc.url(), svc.ca_file(), 300ms);
  ASSERT_TRUE(short_client);
  ExpectKind(FetchNow(*short_client), Kind::kRetryable, "bootstrap request timed out");

  // Thirty seconds is far beyond the 300ms deadline below, so the client's own limit cannot be
  // what ends the following fetches.
  auto client = NewFor(svc.url(), svc.ca_file(), 30s);
  ASSERT_TRUE(client);
  // The caller's deadline: the same text, but the caller is gone, so not retryable.
  auto deadline = Context::WithTimeout(Background(), 300ms, rt_.executor());
  ExpectKind(FetchNow(*client, deadline), Kind::kPlain, "bootstrap request timed out");

  // Cancelled while the service holds the request.
  auto ctx = WithCancel(Background());
  // Cancelling from inside the handler guarantees that the request has already arrived, with no
  // need for a sleep to get the timing right.
  svc.SetHandler([ctx](const ServiceRequest&) {
    ctx->Cancel();
    ServiceReply r;
    r.mode = ServiceReply::kHang;
    return r;
  });
  ExpectKind(FetchNow(*client, ctx), Kind::kPlain, "bootstrap request canceled");

  // Cancelled before it starts: nothing is sent.
  const std::size_t before = svc.Requests().size();
  auto gone = WithCancel(Background());
  gone->Cancel();
  ExpectKind(FetchNow(*client, gone), Kind::kPlain, "bootstrap request canceled");
  // Compared with the earlier count because the fetches above have already left requests in the
  // list.
  EXPECT_EQ(svc.Requests().size(), before);
}

// Two endpoints of one service: A, where the client starts, and B, which A announces.
class EndpointSwitchTest : public ClientTest {
 protected:
  // The handlers read announce_ and b_down_ through this at every request, so a test changes the
  // replies by assigning those members between fetches. Both services announce the same endpoint.
  void SetUp() override {
    a_ = std::make_unique<ConfigService>([this](const ServiceRequest&) { return Ok(Snapshot("a", announce_)); });
    b_ = std::make_unique<ConfigService>([this](const ServiceRequest&) {
      // A 503 is a retryable failure, the kind that lets a fetch from the pending endpoint fall
      // back to the current one.
      if (b_down_) return Reply(503, "{}");
      return Ok(Snapshot("b", announce_));
    });
    // One CA file that trusts both services.
    std::string both;
    // A PEM file may hold several certificates one after another, so joining the two files is
    // enough.
    for (const auto* s : {a_.get(), b_.get()}) {
      std::ifstream in(s->ca_file());
      both += std::string(std::istreambuf_iterator<char>(in), {});
    }
    ca_ = dir_.Write("both.pem", both);
    client_ = NewFor(a_->url(), ca_);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use client_
    // without checking it.
    ASSERT_TRUE(client_);
  }

  // Assigned only while no fetch is running, since the handlers read it without a lock.
  std::string announce_;
  std::atomic<bool> b_down_{false};
  // Declared after announce_ and b_down_, so the services are destroyed before the values their
  // handlers read.
  std::unique_ptr<ConfigService> a_, b_;
  test::TempDir dir_;
  std::string ca_;
  std::shared_ptr<Client> client_;
};

TEST_F(EndpointSwitchTest, PendingFallBackAndCommit) {
  // Set before the first fetch, so that the reply from A already names B.
  announce_ = b_->url();
  auto first = FetchNow(*client_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->fetchedFromEndpoint, a_->url());
  EXPECT_TRUE(b_->Requests().empty());  // an announcement alone moves nothing
  // Commit returns an error, so false means success. Committing a snapshot that came from A and
  // names B records B as pending, and A stays the current endpoint.
  ASSERT_FALSE(client_->CommitBootstrapEndpoint(*first));
  EXPECT_EQ(client_->endpoint(), a_->url());
  EXPECT_EQ(client_->pendingEndpoint(), b_->url());

  // B is down: A answers, B stays pending, and the fall-back is logged.
  b_down_ = true;
  auto sink = std::make_shared<test::LogCapture>();
  log::SetSink(sink);
  // Lowered so that the fall-back line is captured whatever its level.
  log::SetLevel(log::Level::Debug);
  auto fallback = FetchNow(*client_);
  // Level and sink are replaced before the next ASSERT, which could leave the test early. The
  // fresh capture also keeps later log lines out of the text checked below.
  log::SetLevel(log::Level::Info);
  log::SetSink(std::make_shared<test::LogCapture>());
  EXPECT_NE(sink->Text().find("新的远程引导地址暂不可用，继续尝试当前地址"), std::string::npos) << sink->Text();
  EXPECT_EQ(sink->Text().find(kPassword), std::string::npos);
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  EXPECT_EQ(fallback->fetchedFromEndpoint, a_->url());
  // The pending endpoint is tried first, so B has been asked once. A has been asked twice: by the
  // first fetch and by the fall-back.
  EXPECT_EQ(b_->Requests().size(), 1u);
  EXPECT_EQ(a_->Requests().size(), 2u);
  // The fall-back snapshot still names B, so committing it neither completes nor abandons the
  // switch.
  ASSERT_FALSE(client_->CommitBootstrapEndpoint(*fallback));
  EXPECT_EQ(client_->pendingEndpoint(), b_->url());

  // B is back: its snapshot is returned; committing it completes the switch.
  b_down_ = false;
  // Fetching from B is not enough to switch. The caller may still reject the snapshot, so the
  // endpoint moves only when a snapshot fetched from B is committed.
  auto from_b = FetchNow(*client_);
  ASSERT_TRUE(from_b.ok()) << from_b.error().text();
  EXPECT_EQ(from_b->fetchedFromEndpoint, b_->url());
  EXPECT_EQ(client_->endpoint(), a_->url());  // not before it is committed
  ASSERT_FALSE(client_->CommitBootstrapEndpoint(*from_b));
  EXPECT_EQ(client_->endpoint(), b_->url());
  EXPECT_EQ(client_->pendingEndpoint(), "");

  // A is no longer asked, even when B fails.
  const std::size_t a_before = a_->Requests().size();
  b_down_ = true;
  // With the switch complete there is nothing to fall back to, so B's own error reaches the caller
  // with its retryable kind.
  ExpectKind(FetchNow(*client_), Kind::kRetryable, "bootstrap config service returned HTTP 503");
  EXPECT_EQ(a_->Requests().size(), a_before);
}

TEST_F(EndpointSwitchTest, AnnouncingTheCurrentEndpointCancelsTheSwitch) {
  // The snapshots here are built by hand, so the commit rules are tested without an exchange.
  // fetchedFromEndpoint is what tells commit where a snapshot came from.
  Config announce_b;
  announce_b.BootstrapEndpoint = b_->url();
  announce_b.fetchedFromEndpoint = a_->url();
  ASSERT_FALSE(client_->CommitBootstrapEndpoint(announce_b));
  ASSERT_EQ(client_->pendingEndpoint(), b_->url());

  // A blank announcement leaves the pending endpoint as it is.
  Config silent;
  silent.fetchedFromEndpoint = a_->url();
  ASSERT_FALSE(client_->CommitBootstrapEndpoint(silent));
  EXPECT_EQ(client_->pendingEndpoint(), b_->url());

  // An invalid one is refused and changes nothing.
  Config invalid;
  invalid.BootstrapEndpoint = "http://elsewhere.example/";
  // The announced URL goes through the same https rule as a configured one. It is refused before
  // the pending endpoint is touched, so B survives a bad announcement.
  EXPECT_EQ(client_->CommitBootstrapEndpoint(invalid).text(), "bootstrap endpoint must use https");
  EXPECT_EQ(client_->pendingEndpoint(), b_->url());

  Config announce_a;
  // The padding shows that the announcement is trimmed before it is compared with the current
  // endpoint. Naming the current endpoint withdraws the pending one.
  announce_a.BootstrapEndpoint = " " + a_->url() + " ";
  announce_a.fetchedFromEndpoint = a_->url();
  ASSERT_FALSE(client_->CommitBootstrapEndpoint(announce_a));
  EXPECT_EQ(client_->pendingEndpoint(), "");
  EXPECT_EQ(client_->endpoint(), a_->url());
  // A real fetch confirms the withdrawal: B has received no request during the whole test.
  ASSERT_TRUE(FetchNow(*client_).ok());
  EXPECT_TRUE(b_->Requests().empty());
}

TEST_F(EndpointSwitchTest, CancelledPendingAttemptDoesNotFallBack) {
  Config announce_b;
  announce_b.BootstrapEndpoint = b_->url();
  // The snapshot names no source endpoint, and B still becomes pending.
  ASSERT_FALSE(client_->CommitBootstrapEndpoint(announce_b));
  auto ctx = WithCancel(Background());
  // Cancels once B has the request, so the attempt at the pending endpoint is surely under way
  // when the context ends.
  b_->SetHandler([ctx](const ServiceRequest&) {
    ctx->Cancel();
    ServiceReply r;
    r.mode = ServiceReply::kHang;
    return r;
  });
  // Unlike B's 503 in the test above, a cancellation must not lead to a try at A, since the caller
  // no longer wants a result. B stays pending because it was not shown to be bad.
  ExpectKind(FetchNow(*client_, ctx), Kind::kPlain, "bootstrap request canceled");
  EXPECT_TRUE(a_->Requests().empty());
  EXPECT_EQ(client_->pendingEndpoint(), b_->url());
}

}  // namespace
}  // namespace brindlow::bootstrap
