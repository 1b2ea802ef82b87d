// A connection that tells its owner when it is closed: the first Close closes the
// connection it wraps and then runs the callback; later closes do nothing.
#pragma once

#include <functional>

#include "net/conn.h"

namespace brindlow::net {

ConnPtr NewCloseNotifyConn(ConnPtr inner, std::function<void()> on_close);

}  // namespace brindlow::net
