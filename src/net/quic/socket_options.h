// Socket settings every QUIC socket gets.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "base/asio.h"

namespace brindlow::net::quic::detail {

// Asks for larger kernel buffers (bursts of datagrams at high rates), best effort and
// without a warning when the system caps them lower. No ECN marks are set or read.
inline void TuneSocket(asio::ip::udp::socket& s) {
  constexpr int kBufferBytes = 4 << 20;
  ErrorCode ignored;
  s.set_option(asio::socket_base::receive_buffer_size(kBufferBytes), ignored);
  s.set_option(asio::socket_base::send_buffer_size(kBufferBytes), ignored);
}

}  // namespace brindlow::net::quic::detail
