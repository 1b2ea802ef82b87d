/*
 * Builds each event as one JSON object in a local string that a json::Writer fills. Every function
 * writes "event" first, alternates keys with values, closes the object and returns the text;
 * nothing is printed or kept here.
 */
#include "ryxs/events.h"

#include "base/json.h"

namespace brindlow::ryxs {

std::string ReadyEvent(const std::vector<std::pair<std::string, std::uint16_t>>& ports) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("event");
  w.String("ready");
  for (const auto& [name, port] : ports) {
    // Names become top-level keys beside "event", so the pair bind_port and 7000 adds
    // "bind_port":7000; they must be distinct.
    w.Key(name);
    w.Uint(port);
  }
  w.EndObject();
  return out;
}

std::string ProxyStartedEvent(const std::string& name, const std::string& type, int remote_port,
                              const std::string& remote_addr) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("event");
  w.String("proxy_started");
  w.Key("name");
  w.String(name);
  w.Key("type");
  w.String(type);
  w.Key("remote_port");
  w.Int(remote_port);
  w.Key("remote_addr");
  w.String(remote_addr);
  w.EndObject();
  return out;
}

std::string ProxyClosedEvent(const std::string& name, const std::string& type) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("event");
  w.String("proxy_closed");
  w.Key("name");
  w.String(name);
  w.Key("type");
  w.String(type);
  w.EndObject();
  return out;
}

}  // namespace brindlow::ryxs
