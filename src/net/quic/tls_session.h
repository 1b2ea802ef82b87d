// GnuTLS sessions for QUIC connections, configured for ngtcp2's crypto callbacks.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/error.h"
#include "net/quic/tls.h"

namespace brindlow::net::quic {

class Credentials {
 public:
  Credentials();
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

struct SessionDeleter {
  void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

// conn_ref must outlive the session: ngtcp2's callbacks find the connection through it.
Result<SessionPtr> NewClientSession(const ClientTls& tls, ngtcp2_crypto_conn_ref* conn_ref);
Result<SessionPtr> NewServerSession(const ServerTls& tls, ngtcp2_crypto_conn_ref* conn_ref);

// Why a handshake failed, in words: the certificate verification result when that is
// what failed, else the TLS alert ngtcp2 recorded.
std::string HandshakeFailure(gnutls_session_t s, std::uint8_t tls_alert);

}  // namespace brindlow::net::quic
