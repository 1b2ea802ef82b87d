// The program's HTTP client against a scripted HTTPS server on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/runtime.h"
#include "bootstrap/config_service.h"
#include "net/http/client.h"
#include "support/temp_dir.h"

namespace brindlow::net::http {
namespace {

using test::ConfigService;
using test::ServiceReply;
using test::ServiceRequest;

// Sends requests through Perform to a scripted HTTPS service and checks body limits, file output,
// redirects, status text and failures. Answer picks the reply from the request's path, Get builds
// a request with the service's root certificates and workable defaults, and a test changes the
// fields it cares about before Run. A test that needs its own body sets body_ before the request,
// because Answer copies it into the reply. WithSortedQuery works on strings alone and is tested
// without the fixture.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : service_([this](const ServiceRequest& r) { return Answer(r); }) {
    roots_ = *LoadPemFile(service_.ca_file());
  }

  virtual ServiceReply Answer(const ServiceRequest& r) {
    if (r.target.starts_with("/moved")) {
      return ServiceReply{ServiceReply::kAnswer, 302, {{"Location", "/final?from=moved"}}, "moved"};
    }
    if (r.target.starts_with("/to-http")) {
      return ServiceReply{ServiceReply::kAnswer, 302, {{"Location", "http://127.0.0.1:1/x"}}, ""};
    }
    if (r.target.starts_with("/hang")) return ServiceReply{ServiceReply::kHang};
    if (r.target.starts_with("/truncated")) return ServiceReply{ServiceReply::kTruncated, 200, {}, "partial"};
    return ServiceReply{ServiceReply::kAnswer, 200, {}, body_};
  }

  Request Get(const std::string& path) {
    Request req;
    req.url = service_.origin() + path;
    // The deadline is a point in time counted from this call, so build the request shortly before
    // running it.
    req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    req.extra_roots = roots_;
    req.max_body = 1 << 20;
    return req;
  }

  Response Run(const Request& req, const ContextPtr& ctx = nullptr) { return Perform(ctx, runtime_.executor(), req); }

  NetRuntime runtime_;
  // Declared before service_, whose handler reads it through this: members are destroyed in
  // reverse order, so body_ outlives the service.
  std::string body_ = "hello";
  ConfigService service_;
  std::shared_ptr<const PemCertificates> roots_;
};

TEST_F(HttpClientTest, BodyLimitReadsOneByteMore) {
  struct Case {
    std::size_t size;
    bool too_large;
  };
  const std::uint64_t limit = 1000;
  // 999 and 1000 fit; 1001 is the smallest body over the limit; 200000 shows that body_size stops
  // at 1001 whatever the size sent.
  for (const Case& c : std::vector<Case>{{999, false}, {1000, false}, {1001, true}, {200000, true}}) {
    SCOPED_TRACE(c.size);
    body_.assign(c.size, 'x');
    Request req = Get("/body");
    req.max_body = limit;
    Response resp = Run(req);
    EXPECT_EQ(resp.failure, TransportFailure::kNone);
    EXPECT_EQ(resp.too_large, c.too_large);
    // Never more than limit + 1 bytes are read, whatever the server sends; a body
    // over the limit is not handed out.
    EXPECT_EQ(resp.body_size, std::min<std::size_t>(c.size, limit + 1));
    EXPECT_EQ(resp.body, c.too_large ? "" : body_);
  }
}

TEST_F(HttpClientTest, StreamsIntoFileWithDigest) {
  test::TempDir dir;
  struct Case {
    std::size_t size;
    bool too_large;
  };
  for (const Case& c : std::vector<Case>{{70000, false}, {70001, true}}) {
    SCOPED_TRACE(c.size);
    body_.clear();
    // 7 is odd, so the values 3, 10, 17 and so on pass through all 256 bytes before repeating,
    // zero and newline included; text handling on the way to the file would show.
    for (std::size_t i = 0; i < c.size; ++i) body_ += static_cast<char>(i * 7 + 3);
    const std::string path = dir.Path("out-" + std::to_string(c.size));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    Request req = Get("/file");
    req.max_body = 70000;
    // With a sink the body goes to this descriptor and resp.body stays empty. The test opens it
    // and closes it again after Run, before reading the file back.
    req.sink_fd = fd;
    Response resp = Run(req);
    ::close(fd);
    EXPECT_EQ(resp.failure, TransportFailure::kNone);
    EXPECT_EQ(resp.too_large, c.too_large);
    EXPECT_TRUE(resp.body.empty());
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both sizes are expected whole: in the 70001 case the byte past the limit is in the file too.
    // A caller with a sink must look at too_large before using the file, as nothing is held back
    // the way an in-memory body is.
    EXPECT_EQ(written, body_.substr(0, 70001));
    if (!c.too_large) EXPECT_EQ(resp.sha256_hex, Sha256Hex(body_));
  }
}

TEST_F(HttpClientTest, RedirectsPassTheHook) {
  // Without a hook a redirect is the answer itself.
  Response plain = Run(Get("/moved"));
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.body, "moved");

  std::vector<std::string> asked;
  Request req = Get("/moved");
  req.method = Request::Method::kPost;
  req.body = "{}";
  req.check_redirect = [&](const std::string& next, const std::vector<std::string>& via) {
    // The last entry of via is the URL that sent the redirect; an empty Error lets the client
    // follow it.
    asked.push_back(next + " via " + via.back());
    return Error{};
  };
  Response followed = Run(req);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "hello");
  ASSERT_EQ(asked.size(), 1u);
  // The server sent the relative "/final?from=moved"; the hook sees it already resolved against
  // the origin.
  EXPECT_EQ(asked[0], service_.origin() + "/final?from=moved via " + service_.origin() + "/moved");
  auto seen = service_.Requests();
  // One request from the plain run, then the POST to /moved and the request to /final, hence index
  // 2 below.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].method, "GET");  // a 302 turns the POST into a GET

  Request refused = Get("/to-http");
  refused.check_redirect = [](const std::string& next, const std::vector<std::string>&) {
    return next.starts_with("https:") ? Error{} : Error::New("not https");
  };
  // The hook's own error comes back in failure_error, with kRedirectRefused telling it from a
  // network failure.
  Response r = Run(refused);
  EXPECT_EQ(r.failure, TransportFailure::kRedirectRefused);
  EXPECT_EQ(r.failure_error.text(), "not https");
}

TEST_F(HttpClientTest, StatusTextAndContentType) {
  Response resp = Run(Get("/x"));
  EXPECT_EQ(resp.status, 200);
  // The text is the code and the phrase the server sent, not a standard phrase looked up from 200.
  EXPECT_EQ(resp.status_text, "200 Scripted");
  EXPECT_EQ(resp.content_type, "application/json");
}

TEST_F(HttpClientTest, TransportFailures) {
  Request unknown_ca = Get("/x");
  unknown_ca.extra_roots = nullptr;  // the server's certificate is not trusted
  EXPECT_EQ(Run(unknown_ca).failure, TransportFailure::kCertificate);

  Request deadline = Get("/hang");
  deadline.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  EXPECT_EQ(Run(deadline).failure, TransportFailure::kTimeout);

  Response cut = Run(Get("/truncated"));
  EXPECT_TRUE(cut.read_failed);

  auto ctx = Context::WithCancel(Context::Background());
  // Get's ten-second deadline lies far behind the 200 ms cancel, so the result must be kCanceled
  // and not kTimeout. The thread holds its own reference to ctx and is joined before the checks.
  std::thread canceler([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
  });
  Response canceled = Run(Get("/hang"), ctx);
  canceler.join();
  EXPECT_EQ(canceled.failure, TransportFailure::kCanceled);
  EXPECT_EQ(canceled.failure_error.text(), "context canceled");
}

TEST(WithSortedQuery, SetsKeysAndSorts) {
  const std::vector<std::pair<std::string, std::string>> set = {{"os", "linux"}, {"arch", "amd64"}};
  struct Case {
    std::string in, want;
  };
  // In the second case os=windows is replaced by os=linux, not doubled, and the keys come out as
  // arch, b, os, z. Values already present keep their spelling: a+b and %2F%26 are not decoded and
  // encoded again.
  const std::vector<Case> cases = {
      {"https://h/m.json", "https://h/m.json?arch=amd64&os=linux"},
      {"https://h/m.json?z=1&os=windows&b=a+b", "https://h/m.json?arch=amd64&b=a+b&os=linux&z=1"},
      {"https://h:8443/p?k=%2F%26", "https://h:8443/p?arch=amd64&k=%2F%26&os=linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithSortedQuery(c.in, set), c.want) << c.in;
}

}  // namespace
}  // namespace brindlow::net::http
