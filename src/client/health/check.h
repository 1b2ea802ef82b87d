// One health check of a local service. Each owns its arguments and is bounded by the
// caller (the monitor runs it against a deadline and cancels it when time is up).
#pragma once

#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "client/health/header.h"

namespace brindlow::health {

// Opens a TCP connection to addr ("host:port") and closes it at once; an empty
// address passes.
Awaitable<Error> TCPCheck(std::string addr);

// GETs url with the headers (the Host of the request is the "Host" entry when set,
// else the URL's); redirects are not followed. Only a 2xx status passes. The body is
// read to its end (and discarded) before the connection is closed.
Awaitable<Error> HTTPCheck(std::string url, HeaderMap header);

}  // namespace brindlow::health
