/*
 * Builds the GnuTLS side of QUIC connections in two stages. Certificates and trusted roots are
 * first loaded into a credentials object that many connections can share; each connection then
 * gets its own session, set up for ngtcp2 and pointed at those credentials. Client and server go
 * through one session routine and add their own peer checks after it. GnuTLS keeps pointers to the
 * credentials and the connection reference, so both must outlive the session. Failures come back
 * as errors that name the file or step, but failing to allocate credentials throws.
 */
#include "net/quic/tls.h"

#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/asio.h"
#include "net/quic/tls_session.h"

namespace brindlow::net::quic {

namespace {

// TLS 1.3 only, as QUIC requires, with the ciphers and groups ngtcp2 supports on GnuTLS;
// no middlebox compatibility mode (QUIC has no ChangeCipherSpec).
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

Error GnutlsError(std::string_view what, int rv) { return Error::New(fmt::format("{}: {}", what, gnutls_strerror(rv))); }

// The file must exist and be readable: GnuTLS's own messages do not say which file failed.
Error CheckReadable(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::New(fmt::format("open {}: no such file or not readable", path));
  return {};
}

Error LoadKeyPair(Credentials& c, const std::string& cert_file, const std::string& key_file) {
  if (auto e = CheckReadable(cert_file); !e.ok()) return e;
  if (auto e = CheckReadable(key_file); !e.ok()) return e;
  const int rv = gnutls_certificate_set_x509_key_file(c.get(), cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv < 0) return GnutlsError(fmt::format("load certificate {} and key {}", cert_file, key_file), rv);
  return {};
}

Error LoadTrust(Credentials& c, const std::string& ca_file) {
  if (auto e = CheckReadable(ca_file); !e.ok()) return e;
  const int n = gnutls_certificate_set_x509_trust_file(c.get(), ca_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (n < 0) return GnutlsError(fmt::format("read CA file {}", ca_file), n);
  // To GnuTLS a file without certificates is no error, but it would leave nothing to trust and
  // every later verification would fail.
  if (n == 0) return Error::New(fmt::format("read CA file {}: no certificate found", ca_file));
  return {};
}

// A self-signed RSA-2048 certificate valid from an hour ago for ten years, with a
// random serial number below 2^128.
Error GenerateSelfSigned(Credentials& c) {
  // Both start as null so that cleanup frees only what was created. Each step below runs only
  // while rv is not negative, so the first error is the one reported.
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  int rv = gnutls_x509_privkey_init(&key);
  if (rv >= 0) rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0);
  if (rv >= 0) rv = gnutls_x509_crt_init(&crt);
  std::array<unsigned char, 16> serial{};
  if (rv >= 0) rv = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  // A DER integer is signed, so a set top bit would make the serial negative: a first byte of 0x9c
  // becomes 0x1c.
  serial[0] &= 0x7f;  // positive
  const std::time_t now = std::time(nullptr);
  if (rv >= 0) rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  // Thanks to the extra hour, a peer whose clock runs somewhat behind still finds the certificate
  // already valid.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + 3650L * 24 * 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt, key);
  if (rv >= 0) rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "ryxs", 4);
  // The certificate is its own issuer. The signature covers the fields set above, so signing has
  // to come after them.
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  // The credentials keep their own copies, so cleanup can free the key and certificate on success
  // too.
  if (rv >= 0) rv = gnutls_certificate_set_x509_key(c.get(), &crt, 1, key);
  cleanup();
  if (rv < 0) return GnutlsError("generate a self-signed certificate", rv);
  return {};
}

bool IsIpAddress(const std::string& name) {
  ErrorCode ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

Result<SessionPtr> NewSession(unsigned flags, const std::shared_ptr<Credentials>& creds,
                              ngtcp2_crypto_conn_ref* conn_ref) {
  gnutls_session_t raw = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
  int rv = gnutls_init(&raw, flags | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return GnutlsError("gnutls_init", rv);
  SessionPtr s(raw);
  const bool server = (flags & GNUTLS_SERVER) != 0;
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
              : ngtcp2_crypto_gnutls_configure_client_session(raw)) != 0) {
    return Error::New("configure the TLS session for QUIC");
  }
  if ((rv = gnutls_priority_set_direct(raw, kPriority, nullptr)) < 0) return GnutlsError("TLS priorities", rv);
  // ngtcp2's callbacks are handed the session and get from it to the connection through this
  // pointer.
  gnutls_session_set_ptr(raw, conn_ref);
  if ((rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, creds->get())) < 0)
    return GnutlsError("TLS credentials", rv);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // Mandatory makes the handshake fail when the peer does not share the protocol, instead of going
  // on without one.
  if ((rv = gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0) return GnutlsError("ALPN", rv);
  return s;
}

}  // namespace

Credentials::Credentials() {
  if (gnutls_certificate_allocate_credentials(&cred_) < 0) throw std::bad_alloc();
}

Credentials::~Credentials() { gnutls_certificate_free_credentials(cred_); }

Result<ClientTls> NewClientTls(const std::string& cert_file, const std::string& key_file, const std::string& ca_file,
                               const std::string& server_name) {
  auto creds = std::make_shared<Credentials>();
  if (!cert_file.empty() && !key_file.empty()) {
    if (auto e = LoadKeyPair(*creds, cert_file, key_file); !e.ok()) return e;
  }
  if (!ca_file.empty()) {
    if (auto e = LoadTrust(*creds, ca_file); !e.ok()) return e;
  } else {
    const int n = gnutls_certificate_set_x509_system_trust(creds->get());
    if (n < 0) return GnutlsError("load the system's trusted roots", n);
  }
  return ClientTls{std::move(creds), server_name};
}

Result<ServerTls> NewServerTls(const std::string& cert_file, const std::string& key_file, const std::string& ca_file) {
  auto creds = std::make_shared<Credentials>();
  // Without a pair, each call makes a new key and certificate, so the server's identity changes
  // from one call to the next.
  if (!cert_file.empty() && !key_file.empty()) {
    if (auto e = LoadKeyPair(*creds, cert_file, key_file); !e.ok()) return e;
  } else if (auto e = GenerateSelfSigned(*creds); !e.ok()) {
    return e;
  }
  // One setting drives both: client certificates are demanded exactly when there is a CA to check
  // them against.
  const bool require = !ca_file.empty();
  if (require) {
    if (auto e = LoadTrust(*creds, ca_file); !e.ok()) return e;
  }
  return ServerTls{std::move(creds), require};
}

Result<SessionPtr> NewClientSession(const ClientTls& tls, ngtcp2_crypto_conn_ref* conn_ref) {
  // The session keeps a pointer to the text of tls.server_name for the check during the handshake,
  // so tls must stay alive, with its name unchanged, as long as the session.
  auto s = NewSession(GNUTLS_CLIENT, tls.credentials, conn_ref);
  if (!s) return s;
  gnutls_session_t raw = s->get();
  int rv = 0;
  // SNI carries DNS names only, so an IP address is left out here and used just for verification
  // below.
  if (!tls.server_name.empty() && !IsIpAddress(tls.server_name)) {
    rv = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
    if (rv < 0) return GnutlsError("TLS server name", rv);
  }
  // Verification is part of the handshake: a certificate that does not chain to the
  // trusted roots or does not carry the server name ends it. An IP address is matched
  // against the certificate's IP addresses.
  gnutls_session_set_verify_cert(raw, tls.server_name.c_str(), 0);
  return s;
}

Result<SessionPtr> NewServerSession(const ServerTls& tls, ngtcp2_crypto_conn_ref* conn_ref) {
  auto s = NewSession(GNUTLS_SERVER, tls.credentials, conn_ref);
  if (!s) return s;
  if (tls.require_client_certificate) {
    gnutls_certificate_server_set_request(s->get(), GNUTLS_CERT_REQUIRE);
    // No host name is given: a client certificate has to chain to the CA, whatever name it
    // carries.
    gnutls_session_set_verify_cert(s->get(), nullptr, 0);
  }
  return s;
}

std::string HandshakeFailure(gnutls_session_t s, std::uint8_t tls_alert) {
  const unsigned status = gnutls_session_get_verify_cert_status(s);
  if (status != 0) {
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(s), &out, 0) >= 0) {
      std::string text(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
      return "certificate verification failed: " + text;
    }
    return "certificate verification failed";
  }
  // 0 counts as no recorded alert, although TLS also uses that number for close_notify. An alert
  // GnuTLS has no name for is shown by its number.
  if (tls_alert != 0) {
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(tls_alert));
    return fmt::format("TLS handshake failed: alert {}", name ? name : std::to_string(tls_alert));
  }
  return "TLS handshake failed";
}

}  // namespace brindlow::net::quic
