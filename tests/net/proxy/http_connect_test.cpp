#include "net/proxy/http_connect.h"

#include <gtest/gtest.h>

namespace brindlow::net::proxy {
namespace {

TEST(ConnectRequest, BytesOnTheWire) {
  struct Case {
    const char* name;
    ConnectRequest req;
    std::string want;
  };
  const Case cases[] = {
      {"plain", {"example.org:7000", "Mozilla/5.0", ""},
       "CONNECT example.org:7000 HTTP/1.1\r\nHost: example.org:7000\r\nUser-Agent: Mozilla/5.0\r\n\r\n"},
      {"basic credentials", {"[::1]:7000", "Mozilla/5.0", BasicProxyAuthorization("Aladdin", "open sesame")},
       "CONNECT [::1]:7000 HTTP/1.1\r\nHost: [::1]:7000\r\nUser-Agent: Mozilla/5.0\r\n"
       "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
      {"no user agent", {"10.0.0.1:443", "", "Negotiate TlRMTQ=="},
       "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\nProxy-Authorization: Negotiate TlRMTQ==\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BuildConnectRequest(c.req);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ConnectRequest, BasicCredentialsKeepColonsAndEmptyPassword) {
  EXPECT_EQ(BasicProxyAuthorization("u", "a:b"), "Basic dTphOmI=");
  EXPECT_EQ(BasicProxyAuthorization("user", ""), "Basic dXNlcjo=");
}

TEST(ConnectRequest, RefusesTargetsThatWouldSplitTheRequest) {
  for (const char* target : {"", "a.example:1\r\nX-Evil: 1", "a b:1", "host:1\n"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(BuildConnectRequest({target, "Mozilla/5.0", ""}).ok());
  }
  EXPECT_FALSE(BuildConnectRequest({"a:1", "Mozilla/5.0", "Basic x\r\nHost: evil"}).ok());
}

TEST(ResponseHead, ParsesStatusReasonHeadersAndBodyLength) {
  const std::string text =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Server: squid\r\n"
      "proxy-authenticate: Basic realm=\"x\"\r\n"
      "Proxy-Authenticate:   Negotiate TlRMTVNTUAACAAAA  \r\n"
      "Content-Length: 12\r\n"
      "\r\n"
      "body follows";
  auto r = ParseHttpResponseHead(text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  const HttpResponseHead& h = **r;
  EXPECT_EQ(h.status, 407);
  EXPECT_EQ(h.reason, "Proxy Authentication Required");
  EXPECT_EQ(h.head_size, text.size() - 12);
  ASSERT_TRUE(h.content_length.has_value());
  EXPECT_EQ(*h.content_length, 12u);
  EXPECT_FALSE(h.chunked);
  auto values = h.Values("PROXY-AUTHENTICATE");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "Basic realm=\"x\"");
  EXPECT_EQ(values[1], "Negotiate TlRMTVNTUAACAAAA");
}

TEST(ResponseHead, WaitsForTheBlankLine) {
  for (const char* partial : {"", "H", "HTTP/1.1 200", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n\r"}) {
    SCOPED_TRACE(partial);
    auto r = ParseHttpResponseHead(partial);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->has_value());
  }
}

TEST(ResponseHead, StatusLineVariants) {
  struct Case {
    const char* text;
    int status;  // 0: malformed
    const char* reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, "Connection established"},
      {"HTTP/1.0 200 OK\r\n\r\n", 200, "OK"},
      {"HTTP/1.1 200\r\n\r\n", 200, ""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", 403, "Forbidden"},
      {"HTTP/2.0 200 OK\r\n\r\n", 0, ""},
      {"HTTP/1.1 20 OK\r\n\r\n", 0, ""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", 0, ""},
      {"HTTP/1.1 099 Low\r\n\r\n", 0, ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0, ""},
      {"SSH-2.0-OpenSSH\r\n\r\n", 0, ""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", 0, ""},
      {"HTTP/1.1 200 OK\r\n folded: x\r\n\r\n", 0, ""},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseHttpResponseHead(c.text);
    if (c.status == 0) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->status, c.status);
    EXPECT_EQ((*r)->reason, c.reason);
  }
}

TEST(ResponseHead, GarbageIsRefusedBeforeTheBlankLine) {
  // A server that is no HTTP proxy must not keep the reader waiting for 4 KiB.
  auto r = ParseHttpResponseHead("\x05\x00");
  EXPECT_FALSE(r.ok());
}

TEST(ResponseHead, HeadMustFitTheReadBuffer) {
  const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  // Exactly 4096 bytes including the blank line: accepted.
  std::string fits = start + std::string(kHttpResponseReadLimit - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(fits.size(), kHttpResponseReadLimit);
  auto ok = ParseHttpResponseHead(fits + "tunnel bytes");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->head_size, kHttpResponseReadLimit);
  // One byte more: refused, whether or not the blank line arrived yet.
  std::string too_long = start + std::string(kHttpResponseReadLimit - start.size() - end.size() + 1, 'a') + end;
  EXPECT_FALSE(ParseHttpResponseHead(too_long).ok());
  EXPECT_FALSE(ParseHttpResponseHead(too_long.substr(0, kHttpResponseReadLimit)).ok());
}

TEST(ResponseHead, ChunkedBodyIsFlagged) {
  auto r = ParseHttpResponseHead("HTTP/1.1 407 No\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->chunked);
  EXPECT_FALSE((*r)->content_length.has_value());
}

}  // namespace
}  // namespace brindlow::net::proxy
