// The STCP visitor: each user connection becomes a server connection joined to a work
// connection of the proxy's client.
#pragma once

#include "client/visitor/visitor.h"

namespace brindlow::visitor {

// How long the server has to answer NewVisitorConn.
inline constexpr Duration kVisitorRespTimeout = std::chrono::seconds(10);

std::shared_ptr<BaseVisitor> NewSTCPVisitor(VisitorEnv env, std::shared_ptr<const config::v1::VisitorConfigurer> cfg);

// Writes NewVisitorConn and reads the answer within `timeout`; the error names the
// step that failed with the texts the visitors log.
struct VisitorHandshakeError {
  enum Step { kSend, kRead, kRefused } step;
  Error err;
};
Awaitable<std::optional<VisitorHandshakeError>> VisitorHandshake(net::Conn& server, msg::NewVisitorConn m,
                                                                 Duration timeout);

}  // namespace brindlow::visitor
