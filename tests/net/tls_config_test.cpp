/*
 * Checks TLS settings by using them: a server and a client built from certificate files meet over
 * loopback, and the test looks at how each side's handshake ended. The fixture writes a new
 * self-signed pair for each test, and that certificate also serves as the CA file a client trusts.
 * Run starts the coroutine that plays both ends and brings back the two outcomes. Settings that
 * must fail to load, and the certificate generated when no files are given, are examined without a
 * connection.
 */
#include "net/tls_config.h"

#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/tcp.h"
#include "net/tls.h"
#include "net/tls_client.h"
#include "support/certs.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace brindlow::net {
namespace {

using test::RunAsync;

// A TLS server on a loopback port with the given settings; each accepted connection
// completes the handshake and answers "ok". Its outcome is kept for the test.
struct HandshakeOutcome {
  // An empty Error means the server's handshake succeeded. The client side starts as a failure
  // instead, so a client that never ran cannot pass for a connected one.
  Error server;
  Result<ConnPtr> client = Error::New("not run");
};

Awaitable<HandshakeOutcome> HandshakeAgainst(std::shared_ptr<asio::ssl::context> server_ctx, ClientTLSConfig client_cfg) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Listening starts before either side runs, so the dial cannot arrive too early and be refused.
  auto listener = TcpListener::Listen(ex, "127.0.0.1", 0);
  HandshakeOutcome out;
  // Captures by reference, which works because the enclosing coroutine waits for both sides and so
  // keeps the listener and the outcome alive.
  auto serve = [&]() -> Awaitable<void> {
    auto c = co_await listener->Accept();
    if (!c) {
      out.server = c.error();
      co_return;
    }
    TlsConn tls(std::move(c).value(), *server_ctx);
    out.server = co_await tls.ServerHandshake();
    if (!out.server) co_await asio::async_write(tls, asio::buffer("ok", 2), kUseTuple);
    tls.Close();
  };
  auto client = [&]() -> Awaitable<void> {
    auto tcp = co_await DialTcp("127.0.0.1", listener->Port());
    if (!tcp) {
      out.client = tcp.error();
      co_return;
    }
    out.client = co_await TLSClient(std::move(tcp).value(), client_cfg);
    if (!out.client) co_return;
    // In TLS 1.3 a client can finish its handshake before the server has judged the client's
    // certificate. Only the two bytes, sent after the server's handshake succeeded, show that both
    // sides agreed.
    char buf[2];
    auto [ec, n] = co_await asio::async_read(**out.client, asio::buffer(buf), kUseTuple);
    if (ec || std::string(buf, 2) != "ok") out.client = Error::New("no answer over tls");
  };
  // Network failures are stored in the outcome and not thrown, because an exception on one side
  // would cancel the other and lose its result.
  co_await (serve() && client());
  co_return out;
}

class TLSConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    server_pair_ = test::SelfSigned({"brindlow.test"});
    server_cert_ = dir_.Write("server.crt", server_pair_.cert_pem);
    server_key_ = dir_.Write("server.key", server_pair_.key_pem);
  }
  // With an empty `ca` the server does not ask for a client certificate. The check is an EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::shared_ptr<asio::ssl::context> ServerCtx(const std::string& ca = "") {
    auto ctx = NewServerTLSConfig(server_cert_, server_key_, ca);
    EXPECT_TRUE(ctx.ok()) << ctx.error().text();
    return *ctx;
  }
  HandshakeOutcome Run(std::shared_ptr<asio::ssl::context> server, Result<ClientTLSConfig> client) {
    EXPECT_TRUE(client.ok()) << client.error().text();
    HandshakeOutcome out;
    RunAsync(io_, [&]() -> Awaitable<void> { out = co_await HandshakeAgainst(server, *client); });
    return out;
  }

  asio::io_context io_;
  test::TempDir dir_;
  test::CertPair server_pair_;
  std::string server_cert_, server_key_;
};

TEST_F(TLSConfigTest, TrustedCaFileAndMatchingNameConnect) {
  auto out = Run(ServerCtx(), NewClientTLSConfig("", "", server_cert_, "brindlow.test"));
  EXPECT_TRUE(out.client.ok()) << out.client.error().text();
  EXPECT_FALSE(out.server) << out.server.text();
}

TEST_F(TLSConfigTest, RejectedServers) {
  struct Case {
    const char* what;
    bool with_ca;
    const char* server_name;
  };
  for (const Case& c : {Case{"self-signed server, system roots only", false, "brindlow.test"},
                        Case{"trusted certificate, wrong server name", true, "other.test"},
                        Case{"trusted certificate, an IP it does not name", true, "127.0.0.1"}}) {
    SCOPED_TRACE(c.what);
    auto out = Run(ServerCtx(), NewClientTLSConfig("", "", c.with_ca ? server_cert_ : "", c.server_name));
    ASSERT_FALSE(out.client.ok());
    // The prefix proves that the handshake failed, and not the dial or the "ok" read after it.
    EXPECT_TRUE(out.client.error().text().starts_with("tls handshake: ")) << out.client.error().text();
  }
}

TEST_F(TLSConfigTest, OnlyTheCaFileIsTrusted) {
  // A CA file with an unrelated certificate: the server's own certificate is not
  // trusted even though the file is readable.
  auto other = dir_.Write("other.crt", test::SelfSigned({"brindlow.test"}).cert_pem);
  // The unrelated certificate carries the right name, so only the missing trust can cause the
  // failure.
  auto out = Run(ServerCtx(), NewClientTLSConfig("", "", other, "brindlow.test"));
  EXPECT_FALSE(out.client.ok());
}

TEST_F(TLSConfigTest, ServerWithCaFileRequiresClientCertificate) {
  auto client_pair = test::SelfSigned({"client.test"});
  auto client_cert = dir_.Write("client.crt", client_pair.cert_pem);
  auto client_key = dir_.Write("client.key", client_pair.key_pem);

  // The server's outcome is checked here, since it is the server that must refuse. The self-signed
  // client certificate acts as its own CA.
  auto without = Run(ServerCtx(client_cert), NewClientTLSConfig("", "", server_cert_, "brindlow.test"));
  EXPECT_TRUE(without.server) << "server accepted a client without certificate";

  auto with = Run(ServerCtx(client_cert), NewClientTLSConfig(client_cert, client_key, server_cert_, "brindlow.test"));
  EXPECT_FALSE(with.server) << with.server.text();
  EXPECT_TRUE(with.client.ok()) << with.client.error().text();
}

TEST_F(TLSConfigTest, SettingsFromUnusableFilesFail) {
  auto garbage = dir_.Write("garbage.pem", "not a certificate");
  // A well-formed key that belongs to no certificate used here, so the failure below comes from
  // the mismatch and not from parsing.
  auto other_key = dir_.Write("other.key", test::SelfSigned({"x"}).key_pem);
  const auto missing = dir_.Path("missing.pem");
  EXPECT_FALSE(NewClientTLSConfig("", "", missing, "x").ok());
  EXPECT_FALSE(NewClientTLSConfig(missing, server_key_, "", "x").ok());
  EXPECT_FALSE(NewClientTLSConfig(garbage, server_key_, "", "x").ok());
  EXPECT_FALSE(NewClientTLSConfig(server_cert_, other_key, "", "x").ok());  // key of another certificate
  EXPECT_FALSE(NewServerTLSConfig(server_cert_, server_key_, missing).ok());
  EXPECT_FALSE(NewServerTLSConfig(garbage, server_key_, "").ok());
}

TEST_F(TLSConfigTest, GeneratedServerCertificate) {
  auto ctx = NewServerTLSConfig("", "", "");
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  // The get0 calls return borrowed pointers: the certificate and its key stay valid only while the
  // context lives and must not be freed.
  X509* cert = SSL_CTX_get0_certificate((*ctx)->native_handle());
  ASSERT_NE(cert, nullptr);

  EVP_PKEY* key = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);

  // This conversion allocates a new number, so unlike the borrowed pointers it needs an owner.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), BN_free);
  // An upper bound and not an equality, because leading zero bits are not counted.
  EXPECT_LE(BN_num_bits(serial.get()), 128);
  EXPECT_FALSE(BN_is_negative(serial.get()));

  // Valid from about an hour ago to 3650 days from now.
  int days = 0, secs = 0;
  // A null start time means now, and a time in the past gives negative values: an hour ago is 0
  // days and -3600 seconds. The 120 seconds leave room for a slow run.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert)), 1);
  EXPECT_EQ(days, 0);
  EXPECT_NEAR(secs, -3600, 120);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)), 1);
  // Days and seconds are added up before comparing, because one second short of 3650 days is
  // reported as 3649 days and 86399 seconds.
  EXPECT_NEAR(days * 86400.0 + secs, 3650 * 86400.0, 120) << "days " << days << " secs " << secs;

  // Two generated certificates do not share a serial.
  auto again = NewServerTLSConfig("", "", "");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert),
                             X509_get0_serialNumber(SSL_CTX_get0_certificate((*again)->native_handle()))),
            0);
}

TEST_F(TLSConfigTest, ClientRefusesGeneratedCertificateItCannotVerify) {
  // The generated certificate has no name, so no client can verify it: the client's
  // verification is never skipped, even for a server this program made itself.
  auto server = NewServerTLSConfig("", "", "");
  ASSERT_TRUE(server.ok());
  auto out = Run(*server, NewClientTLSConfig("", "", "", "brindlow.test"));
  EXPECT_FALSE(out.client.ok());
}

}  // namespace
}  // namespace brindlow::net
