// The two ends of a UDP tunnel around a stream of UDPPacket messages.
//
// Forwarder (proxy side): each packet received from the tunnel goes to the local
// service from a local socket of its own per user address, so that the service's
// replies can be told apart and tagged with that user's address.
// ForwardUserConn (visitor side): one local socket takes datagrams from local users
// and sends the tunnel's replies back to them.
#pragma once

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/task.h"
#include "base/time.h"
#include "msg/msg.h"
#include "client/udp/packet.h"

namespace brindlow::udp {

using PacketChannel = Channel<msg::UDPPacket>;
using MessageChannel = Channel<msg::Message>;  // UDPPacket and Ping

// Capacity of the packet queues each way.
inline constexpr std::size_t kQueueSize = 1024;

struct ForwarderOptions {
  Endpoint local;                    // the local service
  std::size_t buffer_size = 1500;    // largest datagram read from the service
  std::string proxy_protocol_version;  // "", "v1" or "v2"
  Duration idle = std::chrono::seconds(30);  // a local socket with no reply for this long is closed
  std::size_t max_peers = 1024;      // user addresses with a local socket at once
};

// Starts the forwarder's tasks in `tasks` and returns. They end when `read` is closed
// (every local socket is closed then) or when the tasks are stopped.
void Forwarder(TaskGroup& tasks, ForwarderOptions opts, std::shared_ptr<PacketChannel> read,
               std::shared_ptr<MessageChannel> send);

// Sends each packet of `read` to its address from `sock` (a task in `tasks`), and offers
// every datagram `sock` receives to `send` without waiting (dropped when full). Returns
// when reading from the socket fails (it was closed).
Awaitable<void> ForwardUserConn(TaskGroup& tasks, std::shared_ptr<boost::asio::ip::udp::socket> sock,
                                std::shared_ptr<PacketChannel> read, std::shared_ptr<MessageChannel> send,
                                std::size_t buffer_size);

// "host:port" of an endpoint, IPv6 hosts in square brackets.
std::string EndpointText(const Endpoint& ep);

}  // namespace brindlow::udp
