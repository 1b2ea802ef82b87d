// KCP sessions that own their UDP socket: one dialled to a server, and one over a socket
// that exists already (a hole punched for peer-to-peer use). A reader on the network
// thread feeds the socket's datagrams to the session; closing the session closes the
// socket and ends the reader.
#pragma once

#include <memory>

#include "net/conn.h"
#include "net/kcp/session.h"
#include "net/udp/udp_socket.h"

namespace brindlow::net::kcp {

// Runs a session over `socket` towards `peer`. When `connected`, the socket is connected
// to the peer first and used that way (its sends ignore the destination).
Result<ConnPtr> NewSessionOverSocket(udp::UdpSocket socket, const udp::Endpoint& peer, bool connected,
                                     const SessionOptions& options, std::shared_ptr<Session>* session = nullptr);

// A session over an existing socket with the settings for such sockets: conversation 1,
// forward error correction 10 + 3, windows 1024/1024.
Result<ConnPtr> NewKCPConnFromUDP(udp::UdpSocket socket, const udp::Endpoint& peer, bool connected);

// A session dialled from a new socket (bound to local_ip when given, any port) to
// `peer`, with the client settings and a random conversation id.
Result<ConnPtr> DialKcpEndpoint(NetExecutor ex, const udp::Endpoint& peer, const std::string& local_ip = {});

// Socket buffer size of every KCP socket.
inline constexpr int kKcpSocketBuffer = 4 * 1024 * 1024;

}  // namespace brindlow::net::kcp
