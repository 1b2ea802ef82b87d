// The answer of /api/status: every proxy of the live session, grouped by type.
#pragma once

#include <string>
#include <vector>

#include "client/proxy/working_status.h"

namespace brindlow::admin {

// A JSON object from proxy type to the list of its proxies sorted by name; each entry
// has every key (name, type, status, err, local_addr, plugin, remote_addr). For "tcp"
// and "udp" proxies the server address is put before the ":port" the server reported;
// a proxy with an error shows no remote address.
std::string StatusJSON(const std::vector<proxy::WorkingStatus>& statuses, const std::string& server_addr);

}  // namespace brindlow::admin
