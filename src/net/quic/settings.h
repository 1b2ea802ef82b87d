// The knobs of a QUIC connection that the configuration sets, with the client's defaults.
#pragma once

#include <chrono>
#include <cstdint>

namespace brindlow::net::quic {

struct Settings {
  // The connection ends after this long without any packet from the peer.
  std::chrono::milliseconds max_idle_timeout{30000};
  // A ping after this long without sending, so an idle connection stays up; 0: none.
  std::chrono::milliseconds keepalive_period{10000};
  // Bidirectional streams the peer may have open at once.
  std::uint64_t max_incoming_streams = 100000;
  // Time the handshake may take before the connection is given up.
  std::chrono::milliseconds handshake_timeout{10000};
};

}  // namespace brindlow::net::quic
