#include <gtest/gtest.h>

#include "config/v1/client.h"
#include "msg/msg_json.h"

namespace brindlow::config::v1 {
namespace {

msg::NewProxy Registered(const std::string& entry, const std::string& user = "") {
  TypedProxyConfig p;
  json::DecodeState st;
  st.opts.strict = true;
  auto v = json::Parse(entry);
  EXPECT_TRUE(v.ok());
  Error err = ReadJSON(*v, p, st);
  EXPECT_FALSE(err) << err.text();
  p.Complete(user);
  msg::NewProxy m;
  p.MarshalToMsg(m);
  return m;
}

TEST(ConfigMarshalToMsg, EveryKindFillsItsFields) {
  struct Case {
    std::string entry, user, want;
  } cases[] = {
      {R"({"type":"tcp","name":"web","localPort":80,"remotePort":6000,
          "transport":{"useEncryption":true,"useCompression":true,"bandwidthLimit":"1.5MB"},
          "loadBalancer":{"group":"g","groupKey":"k"},"metadatas":{"m":"1"},"annotations":{"a":"2"},
          "healthCheck":{"type":"tcp"},"localIP":"10.1.1.1"})",
       "alice",
       R"({"proxy_name":"alice.web","proxy_type":"tcp","use_encryption":true,"use_compression":true,)"
       R"("bandwidth_limit":"1.5MB","group":"g","group_key":"k","metas":{"m":"1"},"annotations":{"a":"2"},)"
       R"("local_port":80,"remote_port":6000})"},
      {R"({"type":"udp","name":"dns","localPort":53,"remotePort":5353,"transport":{"bandwidthLimitMode":"server","bandwidthLimit":"512KB"}})",
       "",
       R"({"proxy_name":"dns","proxy_type":"udp","bandwidth_limit":"512KB","bandwidth_limit_mode":"server",)"
       R"("local_port":53,"remote_port":5353})"},
      {R"({"type":"http","name":"h","localPort":8080,"customDomains":["a.com"],"subdomain":"s","locations":["/x"],
          "httpUser":"u","httpPassword":"p","hostHeaderRewrite":"in","requestHeaders":{"set":{"X-A":"1"}},
          "responseHeaders":{"set":{"X-B":"2"}},"routeByHTTPUser":"r"})",
       "",
       R"({"proxy_name":"h","proxy_type":"http","local_port":8080,"custom_domains":["a.com"],"subdomain":"s",)"
       R"("locations":["/x"],"http_user":"u","http_pwd":"p","host_header_rewrite":"in","headers":{"X-A":"1"},)"
       R"("response_headers":{"X-B":"2"},"route_by_http_user":"r"})"},
      {R"({"type":"https","name":"s","localPort":443,"customDomains":["a.com"],"subdomain":"s"})", "",
       R"({"proxy_name":"s","proxy_type":"https","local_port":443,"custom_domains":["a.com"],"subdomain":"s"})"},
      {R"({"type":"tcpmux","name":"m","localPort":22,"customDomains":["a"],"multiplexer":"httpconnect",
          "httpUser":"u","httpPassword":"p","routeByHTTPUser":"r"})",
       "",
       R"({"proxy_name":"m","proxy_type":"tcpmux","local_port":22,"custom_domains":["a"],"http_user":"u",)"
       R"("http_pwd":"p","route_by_http_user":"r","multiplexer":"httpconnect"})"},
      {R"({"type":"stcp","name":"st","localPort":22,"secretKey":"k","allowUsers":["*"]})", "",
       R"({"proxy_name":"st","proxy_type":"stcp","local_port":22,"sk":"k","allow_users":["*"]})"},
      {R"({"type":"xtcp","name":"x","localPort":22,"secretKey":"k","natTraversal":{"disableAssistedAddrs":true}})", "",
       R"({"proxy_name":"x","proxy_type":"xtcp","local_port":22,"sk":"k"})"},
      {R"({"type":"sudp","name":"su","localPort":53,"secretKey":"k","allowUsers":["bob"],
          "plugin":{"type":"socks5"},"transport":{"proxyProtocolVersion":"v2"}})",
       "",
       R"({"proxy_name":"su","proxy_type":"sudp","local_port":53,"sk":"k","allow_users":["bob"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Marshal(Registered(c.entry, c.user)), c.want) << c.entry;
  }
}

}  // namespace
}  // namespace brindlow::config::v1
