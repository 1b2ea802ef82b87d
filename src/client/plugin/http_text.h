// Small fixed answers the plugins' HTTP servers write themselves.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "net/conn.h"

namespace brindlow::plugin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An HTTP/1.1 answer with a known body; "Connection: close" unless keep_alive.
Awaitable<ErrorCode> WriteResponse(net::Conn& conn, unsigned status, HeaderList headers, std::string body,
                                   bool keep_alive);
// A plain-text error answer as Go's http.Error writes it: the text and a newline.
Awaitable<ErrorCode> WriteTextError(net::Conn& conn, unsigned status, std::string text, bool keep_alive);

}  // namespace brindlow::plugin
