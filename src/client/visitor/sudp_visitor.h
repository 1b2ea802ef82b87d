// The SUDP visitor: a local UDP port whose datagrams reach another client's sudp
// proxy over one server connection at a time, opened by the first datagram.
#pragma once

#include "client/visitor/visitor.h"

namespace brindlow::visitor {

// A server connection on which nothing arrives for this long is given up (the proxy
// side pings every 30 s).
inline constexpr Duration kSUDPReadTimeout = std::chrono::seconds(60);

std::shared_ptr<BaseVisitor> NewSUDPVisitor(VisitorEnv env, std::shared_ptr<const config::v1::VisitorConfigurer> cfg);

}  // namespace brindlow::visitor
