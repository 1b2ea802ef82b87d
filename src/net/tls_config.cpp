/*
 * Builds the OpenSSL contexts that TLS connections are made from, one kind for clients and one for
 * servers. Both constructors switch off protocols below TLS 1.2, then load an optional key pair
 * and an optional CA file through shared helpers. They differ in the defaults: a client falls back
 * to the system's trust roots, a server to a certificate generated on the spot. The first failing
 * step that is checked ends the construction with an Error.
 */
#include "net/tls_config.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include <boost/asio/ssl/context.hpp>

namespace brindlow::net {

namespace ssl = asio::ssl;

namespace {

Error SslError(const std::string& what, const ErrorCode& ec) { return Error::Wrap(what, Error::FromCode(ec)); }

// Reports the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a
// later failure does not pick up a stale one. With an empty queue the text stays "unknown error".
Error OpenSslError(const std::string& what) {
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(what + ": " + buf);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Error::New("read " + path + ": " + std::strerror(errno));
  return out.str();
}

// The certificate goes in first so that the key can be compared with it. A mismatch is then
// reported when the settings are loaded and not at the first handshake.
Error LoadKeyPair(ssl::context& ctx, const std::string& cert_file, const std::string& key_file) {
  ErrorCode ec;
  ctx.use_certificate_chain_file(cert_file, ec);
  if (ec) return SslError("load certificate " + cert_file, ec);
  ctx.use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return SslError("load private key " + key_file, ec);
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) return OpenSslError("private key does not match certificate");
  return {};
}

// Puts the PEM certificates of the file into the context's (empty) trust store, so
// they are the only roots. Text between blocks is ignored as PEM readers do.
Error TrustOnly(ssl::context& ctx, const std::string& ca_file) {
  auto pem = ReadFile(ca_file);
  if (!pem) return pem.error();
  // The BIO reads straight from pem's memory without copying it. As pem is declared first, it is
  // destroyed after the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference to the certificate, so this gives up only ours.
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return {};
}

// Self-signed certificate: RSA 2048, random serial below 2^128, valid from an hour
// ago for 3650 days.
Error UseGeneratedCertificate(ssl::context& ctx) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return OpenSslError("generate rsa key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return OpenSslError("random serial");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr), BN_free);
  // Writes into the serial number the certificate already owns, so there is nothing extra to free.
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  // The offset is in seconds. A peer whose clock runs up to an hour behind still finds the
  // validity begun.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 3650, 0, nullptr);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the serial, dates and public key set above;
  // changing one afterwards would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return OpenSslError("sign certificate");
  // The context takes its own references to the certificate and key, so both owners here can let
  // go on return.
  if (SSL_CTX_use_certificate(ctx.native_handle(), cert.get()) != 1) return OpenSslError("use certificate");
  if (SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get()) != 1) return OpenSslError("use private key");
  return {};
}

}  // namespace

// The client certificate is loaded only if both paths are given. A CA file replaces the system
// roots instead of adding to them: with one set, only its certificates are trusted. The server
// name is just stored, for the handshake to check against.
Result<ClientTLSConfig> NewClientTLSConfig(const std::string& cert_file, const std::string& key_file,
                                           const std::string& ca_file, const std::string& server_name) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (!cert_file.empty() && !key_file.empty()) {
    if (auto err = LoadKeyPair(*ctx, cert_file, key_file)) return err;
  }
  if (!ca_file.empty()) {
    if (auto err = TrustOnly(*ctx, ca_file)) return err;
  } else {
    ErrorCode ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return SslError("load system trust roots", ec);
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ClientTLSConfig{std::move(ctx), server_name};
}

// Without a CA file clients are not asked for a certificate. Each call without a key pair
// generates a new key, so the certificate changes from one call to the next.
Result<std::shared_ptr<ssl::context>> NewServerTLSConfig(const std::string& cert_file, const std::string& key_file,
                                                         const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (!cert_file.empty() && !key_file.empty()) {
    if (auto err = LoadKeyPair(*ctx, cert_file, key_file)) return err;
  } else if (auto err = UseGeneratedCertificate(*ctx)) {
    return err;
  }
  if (!ca_file.empty()) {
    if (auto err = TrustOnly(*ctx, ca_file)) return err;
    // verify_peer alone would still admit a client that sends no certificate; the second flag
    // makes the handshake fail in that case.
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return ctx;
}

}  // namespace brindlow::net
