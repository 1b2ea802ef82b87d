// The pure rules of the client: which endpoints and redirects it accepts, how it
// hides secrets in service texts and how transport failures are classed.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bootstrap/client.h"
#include "bootstrap/endpoint.h"
#include "bootstrap/errors.h"
#include "bootstrap/https_exchange.h"
#include "bootstrap/redact.h"

namespace brindlow::bootstrap {
namespace {

constexpr const char* kNotHttps = "bootstrap endpoint must use https";
constexpr const char* kCredentials = "bootstrap endpoint must not contain embedded credentials";

TEST(ValidateEndpoint, AcceptsAndRejects) {
  struct Case {
    std::string in;
    std::string want;  // the trimmed endpoint, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"  https://config.example/api/v1/ryxc/config \n", "https://config.example/api/v1/ryxc/config", true},
      {"HTTPS://Config.Example:8443/x?y=1", "HTTPS://Config.Example:8443/x?y=1", true},
      {"http://config.example/api", kNotHttps, false},
      {"https://config.example/api#frag", kNotHttps, false},
      {"https://config.example/api?q=a#", kNotHttps, false},
      {"https:config.example/api", kNotHttps, false},  // opaque: no authority
      {"https:///api", kNotHttps, false},               // no host
      {"https://:443/api", kNotHttps, false},
      {"config.example/api", kNotHttps, false},
      {"", kNotHttps, false},
      {"https://config.example/a\tb", kNotHttps, false},
      {"https://config.example/\x7f", kNotHttps, false},
      {"https://config.example/a\xc2\x85b", kNotHttps, false},  // U+0085, a C1 control
      {"https://config.example/" + std::string(500, 'a'), kNotHttps, false},
      {"https://user:secret@config.example/api", kCredentials, false},
      {"https://user@config.example/api", kCredentials, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = validateEndpoint(c.in);
    ASSERT_EQ(r.ok(), c.ok) << (r ? *r : r.error().text());
    EXPECT_EQ(r ? *r : r.error().text(), c.want);
  }
  // The length bound counts the trimmed text: 512 bytes pass, 513 do not.
  const std::string prefix = "https://config.example/";
  EXPECT_TRUE(validateEndpoint(prefix + std::string(512 - prefix.size(), 'a')).ok());
  EXPECT_FALSE(validateEndpoint(prefix + std::string(513 - prefix.size(), 'a')).ok());
}

TEST(RedirectPolicy, OriginSchemeAndLimit) {
  const std::string first = "https://config.example/api";
  struct Case {
    std::string next;
    std::size_t earlier;   // requests already made in the chain
    const Error* refusal;  // nullptr: followed
  };
  const std::vector<Case> cases = {
      {"https://config.example/other", 1, nullptr},
      {"https://CONFIG.example:443/other", 1, nullptr},  // the implicit https port written out
      {"https://config.example:8443/other", 1, &errRedirectCrossOrigin()},
      {"https://elsewhere.example/api", 1, &errRedirectCrossOrigin()},
      {"http://config.example/api", 1, &errRedirectNotHTTPS()},
      {"ftp://config.example/api", 1, &errRedirectNotHTTPS()},
      {"https://config.example/api", 9, nullptr},   // the tenth request
      {"https://config.example/api", 10, &errRedirectLimit()},  // the eleventh
      {"https://elsewhere.example/api", 10, &errRedirectCrossOrigin()},  // origin is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next + " after " + std::to_string(c.earlier));
    std::vector<std::string> via(c.earlier, first);
    Error err = CheckRedirect(c.next, via, nullptr);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_TRUE(err.IsSame(*c.refusal)) << err.text();
      EXPECT_FALSE(err.Is(kRetryableError));
    }
  }
}

TEST(RedirectPolicy, PreviousHookDecidesOnlyAfterOurChecks) {
  int asked = 0;
  RedirectHook previous = [&](const std::string&, const std::vector<std::string>&) {
    ++asked;
    return Error::New("hook says no");
  };
  const std::vector<std::string> via = {"https://config.example/api"};
  EXPECT_TRUE(CheckRedirect("https://elsewhere.example/", via, previous).IsSame(errRedirectCrossOrigin()));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(CheckRedirect("https://config.example/b", via, previous).text(), "hook says no");
  EXPECT_EQ(asked, 1);
}

TEST(SameOrigin, PortsAndCase) {
  EXPECT_TRUE(sameOrigin("https://a.example/x", "HTTPS://A.EXAMPLE:443/y"));
  EXPECT_TRUE(sameOrigin("https://a.example:8443/x", "https://a.example:8443/"));
  EXPECT_FALSE(sameOrigin("https://a.example/x", "https://a.example:8443/x"));
  EXPECT_FALSE(sameOrigin("https://a.example/x", "https://b.example/x"));
  EXPECT_FALSE(sameOrigin("https://a.example/x", "not a url"));
}

TEST(ValidateCredentials, BothRequiredAfterTrimming) {
  const std::string want = "bootstrap username and password must be provided together";
  EXPECT_FALSE(validateCredentials("alice", " secret "));
  for (auto [user, pass] : std::vector<std::pair<std::string, std::string>>{{"", "secret"}, {"alice", ""}, {" \t", "secret"}, {"alice", "  "}}) {
    EXPECT_EQ(validateCredentials(user, pass).text(), want) << "[" << user << "] [" << pass << "]";
  }
}

TEST(RedactMessage, PasswordAndAssignments) {
  struct Case {
    std::string message;
    std::string password;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad password=hunter2, retry", "", "bad password=[redacted], retry"},
      {"Password : hunter2;next", "", "Password : [redacted];next"},
      {"PASSWORD:abc def", "", "PASSWORD:[redacted] def"},
      {"password= ", "", "password= "},          // no value to hide
      {"password=,x", "", "password=,x"},
      {"passwords are checked", "", "passwords are checked"},
      {"user alice sent s3cr3t twice: s3cr3t", "s3cr3t", "user alice sent [redacted] twice: [redacted]"},
      {"password=s3cr3t", "s3cr3t", "password=[redacted]"},
      {"pw is password:x password=y", "", "pw is password:[redacted] password=[redacted]"},
      {"nothing secret", "", "nothing secret"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactMessage(c.message, c.password), c.want) << c.message;
  }
  // A very long value is handled in one pass (no deep recursion).
  const std::string huge = "password=" + std::string(4 << 20, 'x');
  EXPECT_EQ(redactMessage(huge, ""), "password=[redacted]");
}

TEST(TransportFailureClass, FromCurlResults) {
  struct Case {
    CURLcode code;
    long os_errno;
    std::string detail;
    TransportFailure want;
  };
  const std::vector<Case> cases = {
      {CURLE_OPERATION_TIMEDOUT, 0, "", TransportFailure::kTimeout},
      {CURLE_PEER_FAILED_VERIFICATION, 0, "SSL certificate problem: self-signed certificate",
       TransportFailure::kCertificate},
      {CURLE_COULDNT_RESOLVE_HOST, 0, "", TransportFailure::kDNS},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, "", TransportFailure::kNetwork},
      {CURLE_RECV_ERROR, ECONNRESET, "", TransportFailure::kNetwork},
      {CURLE_SEND_ERROR, EPIPE, "", TransportFailure::kNetwork},
      {CURLE_GOT_NOTHING, 0, "", TransportFailure::kNetwork},
      {CURLE_SSL_CONNECT_ERROR, ECONNRESET, "", TransportFailure::kNetwork},
      {CURLE_SSL_CONNECT_ERROR, 0, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection", TransportFailure::kNetwork},
      {CURLE_SSL_CONNECT_ERROR, 0, "error:0A000410:SSL routines::sslv3 alert handshake failure",
       TransportFailure::kOther},
      {CURLE_WEIRD_SERVER_REPLY, 0, "", TransportFailure::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyCurlFailure(c.code, c.os_errno, c.detail), c.want) << curl_easy_strerror(c.code);
  }
}

}  // namespace
}  // namespace brindlow::bootstrap
