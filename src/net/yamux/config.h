// Settings of a yamux session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/time.h"
#include "base/xlog.h"
#include "net/yamux/frame.h"

namespace brindlow::net::yamux {

struct Config {
  // Streams the peer may open that we have not accepted yet; further ones are reset.
  // It also bounds the streams we open that the peer has not acknowledged yet.
  std::size_t accept_backlog = 256;
  bool enable_keepalive = true;
  Duration keepalive_interval = std::chrono::seconds(30);
  // A write to the connection, or an answer to a ping, that takes longer ends the session.
  Duration connection_write_timeout = std::chrono::seconds(10);
  // How far the receive window of a stream grows beyond the initial 256 KiB.
  std::uint32_t max_stream_window = kInitialStreamWindow;
  // After our FIN, how long the peer has to send its own before the stream is reset.
  Duration stream_close_timeout = std::chrono::minutes(5);
  // How long an opened stream waits for the peer's acknowledgement before it is reset.
  Duration stream_open_timeout = std::chrono::seconds(75);
  // Streams the peer opens past the backlog (or after our go-away) are refused with a
  // reset; a peer that opens more than this many while the application accepts none
  // gets a protocol-error go-away, and the session ends.
  std::size_t max_refused_streams = 256;
  // Session frames and resets the writer may owe the peer (streams that ended while
  // waiting for the writer count as well) before the reader stops taking frames from
  // the connection until the writer has caught up.
  std::size_t max_owed_frames = 256;
  // Streams closed here that still wait for the peer's FIN; past it the one that has
  // waited longest is reset.
  std::size_t max_closing_streams = 1024;
  // Where the session's own messages go, at trace level; none when null.
  xlog::LoggerPtr logger;
};

// The settings a tunnel client uses for its multiplexed server connection.
inline Config TunnelConfig(std::chrono::seconds keepalive_interval, xlog::LoggerPtr logger) {
  Config c;
  c.accept_backlog = 256;
  c.enable_keepalive = true;
  c.keepalive_interval = keepalive_interval;
  c.connection_write_timeout = std::chrono::seconds(10);
  c.max_stream_window = 6 * 1024 * 1024;
  c.stream_close_timeout = std::chrono::minutes(5);
  c.stream_open_timeout = std::chrono::seconds(75);
  c.max_refused_streams = 256;
  c.max_owed_frames = 256;
  c.max_closing_streams = 1024;
  c.logger = std::move(logger);
  return c;
}

}  // namespace brindlow::net::yamux
