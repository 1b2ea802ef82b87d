// The process-wide name resolver that every dial uses: the system resolver, or
// c-ares sending every query to one chosen DNS server.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>

#include "base/asio.h"
#include "base/error.h"

namespace brindlow::net {

// Blank (after trimming spaces) restores the system resolver; otherwise queries go to
// that server, port 53 when the text names none. Safe from any thread; lookups
// already running keep the server they started with.
void SetDefaultDNSAddress(std::string_view address);

// The server queries go to ("" for the system resolver), as "host:port".
std::string DefaultDNSAddress();

// Resolves host for a TCP connection to service (a port number) with the resolver
// above. Same result shape as asio's resolver so dialers can take either.
Awaitable<std::tuple<ErrorCode, asio::ip::tcp::resolver::results_type>> ResolveTcp(std::string host,
                                                                                  std::string service);

}  // namespace brindlow::net
