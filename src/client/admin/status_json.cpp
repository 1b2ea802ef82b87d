/*
 * Flattens the working status of each proxy into a record of plain strings, collects the records
 * by proxy type, sorts each group by name and writes the groups as one JSON object. The writer
 * appends to the string that is returned, and nothing is kept between calls.
 */
#include "client/admin/status_json.h"

#include <algorithm>
#include <map>

#include "base/json.h"
#include "net/host_port.h"

namespace brindlow::admin {

namespace {

struct ProxyStatusResp {
  std::string name, type, status, err, local_addr, plugin, remote_addr;
};

// Without a configuration the local address and the plugin stay empty, and the entry is still
// listed.
ProxyStatusResp NewProxyStatusResp(const proxy::WorkingStatus& st, const std::string& server_addr) {
  ProxyStatusResp r{st.Name, st.Type, st.Phase, st.Err, "", "", ""};
  if (st.Cfg) {
    const auto& base = st.Cfg->GetBaseConfig();
    // Port 0 leaves local_addr empty, so an entry never shows an address ending in ":0".
    if (base.LocalPort != 0) r.local_addr = net::JoinHostPort(base.LocalIP, std::to_string(base.LocalPort));
    r.plugin = base.Plugin.Type;
  }
  if (st.Err.empty()) {
    r.remote_addr = st.RemoteAddr;
    // A server address "example.com" and a reported ":6000" give "example.com:6000".
    if (st.Type == "tcp" || st.Type == "udp") r.remote_addr = server_addr + r.remote_addr;
  }
  return r;
}

}  // namespace

std::string StatusJSON(const std::vector<proxy::WorkingStatus>& statuses, const std::string& server_addr) {
  std::map<std::string, std::vector<ProxyStatusResp>> by_type;  // keys in ascending order
  for (const auto& st : statuses) by_type[st.Type].push_back(NewProxyStatusResp(st, server_addr));
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (auto& [type, list] : by_type) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    w.Key(type);
    w.BeginArray();
    for (const auto& r : list) {
      w.BeginObject();
      // The table points into r instead of copying it, and its order is the order of the keys in
      // the output.
      const std::pair<const char*, const std::string*> fields[] = {
          {"name", &r.name},           {"type", &r.type},     {"status", &r.status},
          {"err", &r.err},             {"local_addr", &r.local_addr}, {"plugin", &r.plugin},
          {"remote_addr", &r.remote_addr},
      };
      for (const auto& [key, value] : fields) {
        w.Key(key);
        w.String(*value);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

}  // namespace brindlow::admin
