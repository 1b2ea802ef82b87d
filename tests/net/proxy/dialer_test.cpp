// The handshakes against a scripted proxy on an in-memory pipe: the exact bytes
// the client writes, how it takes the proxy's answer apart, and its error texts.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/pipe.h"
#include "net/proxy/base64.h"
#include "net/proxy/dial.h"
#include "co_assert.h"
#include "support/run.h"

namespace brindlow::net::proxy {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::RunAsync;

// Reads one request head ("...\r\n\r\n") from the client's side of the pipe.
Awaitable<std::string> ReadHead(Conn& c) {
  std::string got;
  // async_read_until may read beyond the delimiter, and n counts only up to the end of the blank
  // line.
  auto [ec, n] = co_await asio::async_read_until(c, asio::dynamic_buffer(got), "\r\n\r\n", kUseTuple);
  EXPECT_FALSE(ec) << ec.message();
  // Anything read after the head is dropped with got, so this suits requests after which the
  // client waits for an answer.
  co_return got.substr(0, n);
}

// Taking bytes by value keeps them in the coroutine frame, where the buffer stays valid while the
// write is suspended.
Awaitable<void> Send(Conn& c, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(c, asio::buffer(bytes), kUseTuple);
  EXPECT_FALSE(ec) << ec.message();
}

Awaitable<std::string> ReadN(Conn& c, std::size_t n) {
  std::string got(n, '\0');
  auto [ec, m] = co_await asio::async_read(c, asio::buffer(got), kUseTuple);
  EXPECT_FALSE(ec) << ec.message();
  // async_read stops short only on an error. Cutting to m then leaves what really arrived, without
  // trailing NULs, for the caller's comparison.
  got.resize(m);
  co_return got;
}

// True when the other end has been closed (a read ends with EOF or an error).
Awaitable<bool> SeesClose(Conn& c) {
  // Data that arrives before the close is read and thrown away. The loop has no other way out, so
  // a peer that stays open keeps the test waiting.
  char b[64];
  for (;;) {
    auto [ec, n] = co_await c.async_read_some(asio::buffer(b), kUseTuple);
    if (ec) co_return true;
  }
}

// The value of a request header, "" when absent.
std::string HeaderValue(const std::string& head, const std::string& name) {
  // Including the preceding line break makes the name match only at the start of a header line.
  // The match is case-sensitive.
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 is the line break plus the colon and space: for "Host" the value starts 8 characters
  // after the match.
  const auto start = at + 4 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST(HttpConnectHandshake, SendsBasicCredentialsAndKeepsBytesAfterTheAnswer) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    auto [client, proxy] = Pipe(co_await asio::this_coro::executor);
    // A placeholder error, so if the handshake never assigns its result the failure message says
    // so.
    Result<ConnPtr> tunnel = Error::New("not run");
    // Named, not a braced temporary: GCC 12 relocates braced aggregate temporaries of
    // a co_await expression bitwise, which breaks short strings.
    const std::optional<ProxyAuth> auth = ProxyAuth{"user", "pa:ss"};
    // The lambdas are named locals because their coroutines use the captures through the closure
    // object, which must outlive the co_await below.
    auto dial = [&]() -> Awaitable<void> {
      tunnel = co_await HttpConnectHandshake(std::move(client), "127.0.0.1:7000", auth);
    };
    auto serve = [&]() -> Awaitable<void> {
      // The password contains a colon on purpose: it is sent as it is, since Basic credentials are
      // split at the first colon.
      EXPECT_EQ(co_await ReadHead(*proxy),
                "CONNECT 127.0.0.1:7000 HTTP/1.1\r\nHost: 127.0.0.1:7000\r\nUser-Agent: Mozilla/5.0\r\n"
                "Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
      // The answer and the server's first bytes in one segment.
      co_await Send(*proxy, "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nGREETING");
    };
    // The client waits for the answer and the proxy for the request, so both sides must run at
    // once.
    co_await (dial() && serve());
    CO_ASSERT(tunnel.ok(), tunnel.error().text());
    Conn& t = **tunnel;
    // These 8 bytes came together with the answer, so the handshake may already have read them.
    // The tunnel must return them first, even over two reads of 3 and 5 bytes, and only then what
    // arrives later.
    EXPECT_EQ(co_await ReadN(t, 3), "GRE");
    EXPECT_EQ(co_await ReadN(t, 5), "ETING");
    co_await Send(*proxy, "more");
    EXPECT_EQ(co_await ReadN(t, 4), "more");
    co_await Send(t, "ping");
    EXPECT_EQ(co_await ReadN(*proxy, 4), "ping");
  });
}

TEST(HttpConnectHandshake, RefusalsAndBrokenAnswersCloseTheConnection) {
  struct Case {
    const char* name;
    std::string answer;  // sent after the request; the proxy then closes its end
    std::string error;   // exact text, or a prefix when ending in "*"
    bool refused;        // kind kProxyRefused
  };
  // The 204 row shows that no other 2xx status opens the tunnel. The overlong head pads one header
  // with 5000 characters and never ends, so the limit has to stop the read, not the blank line.
  const Case cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "DialTcpByHttpProxy error, StatusCode [407]", true},
      {"502", "HTTP/1.0 502 Bad Gateway\r\n\r\n", "DialTcpByHttpProxy error, StatusCode [502]", true},
      {"2xx but not 200", "HTTP/1.1 204 No Content\r\n\r\n", "DialTcpByHttpProxy error, StatusCode [204]", true},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "malformed HTTP response from proxy: *", false},
      {"head too long", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(5000, 'a'), "proxy response head exceeds 4096 bytes",
       false},
      {"closed mid-head", "HTTP/1.1 200 OK\r\n", "read proxy response: *", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunAsync(io, [&]() -> Awaitable<void> {
      auto [client, proxy] = Pipe(co_await asio::this_coro::executor);
      Result<ConnPtr> tunnel = Error::New("not run");
      bool closed = false;
      auto dial = [&]() -> Awaitable<void> {
        tunnel = co_await HttpConnectHandshake(std::move(client), "example.org:443", std::nullopt);
      };
      auto serve = [&]() -> Awaitable<void> {
        const std::string head = co_await ReadHead(*proxy);
        EXPECT_EQ(HeaderValue(head, "Proxy-Authorization"), "");
        co_await Send(*proxy, c.answer);
        // Comparing with a std::string compares the text rather than two pointers. Here the proxy
        // closes first, so it cannot watch the client close; closed stays false and the check
        // further down leaves this case out.
        if (c.name == std::string("closed mid-head")) {
          proxy->Close();
        } else {
          closed = co_await SeesClose(*proxy);
        }
      };
      co_await (dial() && serve());
      CO_ASSERT(!tunnel.ok(), "");
      const std::string& text = tunnel.error().text();
      if (c.error.back() == '*') {
        // rfind with position 0 can match only at the start, which makes it a prefix test; the
        // final "*" is cut off first.
        EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << text;
      } else {
        EXPECT_EQ(text, c.error);
      }
      // The kind separates a proxy that answered with a refusing status from an answer that was
      // broken or cut short.
      EXPECT_EQ(tunnel.error().Is(kProxyRefused), c.refused);
      if (c.refused) {
        // A refusal must also carry an int under this kind; only its presence is checked, not its
        // value.
        CO_ASSERT(tunnel.error().As<int>(kProxyRefused) != nullptr, "");
      }
      if (c.name != std::string("closed mid-head")) {
        EXPECT_TRUE(closed) << "the handshake must close what it was given";
      }
    });
  }
}

// A challenge message with the given server challenge and AV pairs (EOL added).
std::string ChallengeMessage(const std::string& server_challenge, const std::string& target_info) {
  auto le16 = [](std::string& s, std::size_t v) {
    s += char(v & 0xff);
    s += char((v >> 8) & 0xff);
  };
  auto le32 = [&](std::string& s, std::size_t v) {
    // Low half first: 48 becomes 30 00 00 00.
    le16(s, v & 0xffff);
    le16(s, v >> 16);
  };
  // Four zero bytes form the end marker of the AV list, so even an empty target_info gives a
  // 4-byte field.
  std::string info = target_info + std::string(4, '\0');
  // The explicit length keeps the NUL that ends the signature; a plain conversion from the literal
  // would stop before it.
  std::string m("NTLMSSP\0", 8);
  le32(m, 2);
  le16(m, 0), le16(m, 0), le32(m, 48);  // no target name
  le32(m, ntlm::kNegotiateUnicode | ntlm::kNegotiateNtlm | ntlm::kNegotiateTargetInfo);
  m += server_challenge;
  m += std::string(8, '\0');
  // The fixed part is 8 + 4 + 8 + 4 + 8 + 8 + 8 = 48 bytes, so info starts at offset 48. The empty
  // target name can name the same offset because its length is 0.
  le16(m, info.size()), le16(m, info.size()), le32(m, 48);
  return m + info;
}

std::uint16_t U16(std::string_view s, std::size_t at) {
  // The casts to uint8_t matter where char is signed: a byte of 0xff would otherwise become -1 and
  // overwrite the high half.
  return static_cast<std::uint16_t>(std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8);
}
std::string_view FieldOf(std::string_view msg, std::size_t at) {
  // A field descriptor holds a 16-bit length, a 16-bit maximum length, which is passed over here,
  // and a 32-bit offset from the start of the message. The result is a view, so msg must outlive
  // it.
  const std::size_t off = U16(msg, at + 4) | std::size_t(U16(msg, at + 6)) << 16;
  return msg.substr(off, U16(msg, at));
}

TEST(NtlmConnectHandshake, NegotiatesThenAuthenticatesOnTheSameConnection) {
  asio::io_context io;
  const ntlm::Bytes8 client_challenge{1, 2, 3, 4, 5, 6, 7, 8};
  // A fixed time and client challenge replace the changing inputs, so the response can be computed
  // again below and compared exactly.
  const NtlmInputs inputs{[] { return std::uint64_t{0x01dc'0000'0000'0000}; }, [&] { return client_challenge; }};
  const std::string challenge_bytes = ChallengeMessage("\x11\x22\x33\x44\x55\x66\x77\x88", std::string("\x02\x00\x02\x00X\x00", 6));

  RunAsync(io, [&]() -> Awaitable<void> {
    auto [client, proxy] = Pipe(co_await asio::this_coro::executor);
    Result<ConnPtr> tunnel = Error::New("not run");
    const std::optional<ProxyAuth> auth = ProxyAuth{"CORP\\alice", "pw"};
    auto dial = [&]() -> Awaitable<void> {
      tunnel = co_await NtlmConnectHandshake(std::move(client), "10.1.2.3:7000", auth, inputs);
    };
    auto serve = [&]() -> Awaitable<void> {
      const std::string first = co_await ReadHead(*proxy);
      EXPECT_EQ(first.rfind("CONNECT 10.1.2.3:7000 HTTP/1.1\r\nHost: 10.1.2.3:7000\r\n", 0), 0u) << first;
      EXPECT_EQ(HeaderValue(first, "User-Agent"), "");
      const std::string token1 = HeaderValue(first, "Proxy-Authorization");
      CO_ASSERT(token1.rfind("Negotiate ", 0) == 0u, token1);
      // 10 is the length of "Negotiate " with its space; the rest is the Base64 token.
      auto negotiate = DecodeBase64(token1.substr(10));
      CO_ASSERT(negotiate.has_value(), "");
      EXPECT_EQ(negotiate->substr(0, 12), std::string("NTLMSSP\0\x01\0\0\0", 12));
      // The domain part of CORP\alice is already in the first message, as plain bytes; the final
      // message carries it in UTF-16.
      EXPECT_EQ(FieldOf(*negotiate, 16), "CORP");

      // A refusal with a body that must be read past before the second request.
      co_await Send(*proxy, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate " +
                                EncodeBase64(challenge_bytes) + "\r\nContent-Length: 10\r\n\r\n0123456789");

      // The second request must arrive on the same pipe, since NTLM authenticates a connection and
      // not a single request.
      const std::string second = co_await ReadHead(*proxy);
      EXPECT_EQ(second.rfind("CONNECT 10.1.2.3:7000 HTTP/1.1\r\n", 0), 0u) << second;
      const std::string token3 = HeaderValue(second, "Proxy-Authorization");
      CO_ASSERT(token3.rfind("Negotiate ", 0) == 0u, token3);
      auto authenticate = DecodeBase64(token3.substr(10));
      CO_ASSERT(authenticate.has_value(), "");
      EXPECT_EQ(authenticate->substr(8, 4), std::string("\x03\0\0\0", 4));
      EXPECT_EQ(FieldOf(*authenticate, 28), ntlm::Utf16Le("CORP"));
      EXPECT_EQ(FieldOf(*authenticate, 36), ntlm::Utf16Le("alice"));
      auto challenge = ntlm::ParseChallenge(challenge_bytes);
      CO_ASSERT(challenge.ok(), "");
      // The expected value comes from the ntlm functions themselves, so this proves that the right
      // user, password, domain, time and challenges reached the message, not that the hash
      // arithmetic is correct.
      const auto want = ntlm::ComputeV2Response(*challenge, "alice", "pw", "CORP", inputs.timestamp(), client_challenge);
      EXPECT_EQ(FieldOf(*authenticate, 20), want.nt_response);

      co_await Send(*proxy, "HTTP/1.1 200 Connection established\r\n\r\n");
    };
    co_await (dial() && serve());
    CO_ASSERT(tunnel.ok(), tunnel.error().text());
    co_await Send(**tunnel, "login");
    EXPECT_EQ(co_await ReadN(*proxy, 5), "login");
  });
}

TEST(NtlmConnectHandshake, FinalStatusDecides) {
  struct Case {
    const char* name;
    std::optional<ProxyAuth> auth;
    std::vector<std::string> answers;  // one per request the client is expected to send
    std::string error;                 // "" for success
  };
  const std::string challenge = "Negotiate " + EncodeBase64(ChallengeMessage(std::string(8, 'c'), ""));
  // In the "authenticate refused" row a bare Negotiate header comes before the one with a token,
  // so the client must look past the first. Without credentials a 407 is final even though it
  // carries a usable challenge.
  const Case cases[] = {
      {"no credentials, open proxy", std::nullopt, {"HTTP/1.1 200 OK\r\n\r\n"}, ""},
      {"no credentials, proxy wants some", std::nullopt,
       {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: " + challenge + "\r\n\r\n"},
       "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"407 offering Basic only", ProxyAuth{"u", "p"},
       {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n"},
       "DialTcpByNTLMHttpProxy error, StatusCode [407]"},
      {"authenticate refused", ProxyAuth{"u", "p"},
       {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: " + challenge + "\r\n\r\n",
        "HTTP/1.1 403 Forbidden\r\n\r\n"},
       "DialTcpByNTLMHttpProxy error, StatusCode [403]"},
      {"challenge not Base64", ProxyAuth{"u", "p"},
       {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate %%%%\r\n\r\n"}, "ntlm: challenge is not valid Base64"},
      {"challenge not NTLM", ProxyAuth{"u", "p"},
       {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate " + EncodeBase64("hello") + "\r\n\r\n"},
       "ntlm: challenge message too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunAsync(io, [&]() -> Awaitable<void> {
      auto [client, proxy] = Pipe(co_await asio::this_coro::executor);
      Result<ConnPtr> tunnel = Error::New("not run");
      auto dial = [&]() -> Awaitable<void> {
        tunnel = co_await NtlmConnectHandshake(std::move(client), "h:1", c.auth);
      };
      auto serve = [&]() -> Awaitable<void> {
        // One request is read for each answer, so a two-answer row requires the client to come
        // back after the 407.
        for (const auto& answer : c.answers) {
          const std::string head = co_await ReadHead(*proxy);
          // The header must be present exactly when credentials were given, on the second request
          // as well as the first.
          EXPECT_EQ(HeaderValue(head, "Proxy-Authorization").empty(), !c.auth.has_value());
          co_await Send(*proxy, answer);
        }
        // Only failures wait for the close: after success the tunnel stays open and SeesClose
        // would not return.
        if (!c.error.empty()) {
          EXPECT_TRUE(co_await SeesClose(*proxy));
        }
      };
      co_await (dial() && serve());
      if (c.error.empty()) {
        EXPECT_TRUE(tunnel.ok()) << tunnel.error().text();
      } else {
        CO_ASSERT(!tunnel.ok(), "");
        EXPECT_EQ(tunnel.error().text(), c.error);
      }
    });
  }
}

TEST(DialThroughProxy, RefusesUnknownProxyTypes) {
  asio::io_context io;
  RunAsync(io, [&]() -> Awaitable<void> {
    // Parsing accepts the ftp scheme; the type is refused later, when the dial is attempted.
    auto url = ParseProxyUrl("ftp://127.0.0.1:21");
    CO_ASSERT(url.ok(), "");
    auto r = co_await DialThroughProxy(*url, "127.0.0.1:7000");
    CO_ASSERT(!r.ok(), "");
    EXPECT_EQ(r.error().text(), "ProxyType must be http or socks5 or ntlm, not [ftp]");

    auto [client, proxy] = Pipe(co_await asio::this_coro::executor);
    const ProxyUrl https{"https", "x:1", std::nullopt};
    auto h = co_await ProxyHandshake(https, std::move(client), "t:1");
    CO_ASSERT(!h.ok(), "");
    EXPECT_EQ(h.error().text(), "ProxyType must be http or socks5 or ntlm, not [https]");
    // ProxyHandshake was given ownership of an open connection, so it must close it even when it
    // refuses the type.
    EXPECT_TRUE(co_await SeesClose(*proxy));
  });
}

}  // namespace
}  // namespace brindlow::net::proxy
