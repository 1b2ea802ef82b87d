// Interface settings over rtnetlink (no external tools): the MTU and the up flag of a
// link, and an address with its prefix, from which the kernel derives the route to the
// address's network.
#pragma once

#include <string>

#include "base/error.h"
#include "client/vnet/ip_net.h"

namespace brindlow::vnet {

// Sets the MTU of the link and brings it up.
Error SetLinkUpWithMTU(int if_index, int mtu);
// Adds addr/prefix to the link (an address already there is replaced).
Error AddInterfaceAddr(int if_index, const InterfaceAddr& addr);
// Whether the link named `name` is up and already carries addr with its prefix (for a
// device made beforehand by an administrator). Reads the interface list, no privilege.
bool InterfaceHasAddr(const std::string& name, const InterfaceAddr& addr);

}  // namespace brindlow::vnet
