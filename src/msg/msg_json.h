// JSON field tables of the control messages: snake_case keys, every field left out
// when empty except the nested records client_spec and detect_behavior.
#pragma once

#include "base/json.h"
#include "msg/msg.h"

namespace brindlow::msg {

// Bytes travel as standard Base64 text.
void WriteJSON(json::Writer& w, const Bytes& b);
// Failure comes back as the Error and the bytes through b, so check the Error before using b.
Error ReadJSON(const json::Value& v, Bytes& b, json::DecodeState& st);
// Emptiness is length zero, whatever the content: a single zero byte still counts as data, and its
// Base64 text is AA==.
inline bool IsEmptyJSON(const Bytes& b) { return b.data.empty(); }

// Standard Base64 with padding.
std::string EncodeBase64(std::string_view data);
// Strict standard Base64; nothing on malformed input.
std::optional<std::string> DecodeBase64(std::string_view text);

// Encodes any message as its JSON body.
std::string MarshalBody(const Message& m);
// Decodes a JSON body into the record held by `m` (keys matched without regard to case).
Error UnmarshalBody(std::string_view body, Message& m);

}  // namespace brindlow::msg

namespace brindlow::json {

// Specialises json::Record for one message, holding its keys and member pointers as a constexpr
// tuple. T must be the bare type name, since it is both turned into text and looked up in msg:
// ClientSpec gives the name "ClientSpec" and the type_name "msg.ClientSpec". A specialisation has
// to be visible before the record is first used as JSON, so code doing that needs this header.
#define BRINDLOW_MSG_RECORD(T, ...)                                      \
  template <>                                                            \
  struct Record<msg::T> {                                                \
    static constexpr std::string_view name = #T;                         \
    static constexpr std::string_view type_name = "msg." #T;             \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);          \
  }

// Key and member are given separately, so renaming a member leaves the JSON as it was, while
// changing the key string changes the format. Both macros are undefined at the end to keep such
// short names out of the including files.
#define F(key, T, member) field(key, &msg::T::member, kOmitEmpty)

BRINDLOW_MSG_RECORD(ClientSpec, F("type", ClientSpec, Type), F("always_auth_pass", ClientSpec, AlwaysAuthPass));
// client_spec goes through plain field, without kOmitEmpty, so the key is there even when both
// members of ClientSpec are empty; its value is then an empty object.
BRINDLOW_MSG_RECORD(Login, F("version", Login, Version), F("hostname", Login, Hostname), F("os", Login, Os),
                    F("arch", Login, Arch), F("user", Login, User), F("privilege_key", Login, PrivilegeKey),
                    F("timestamp", Login, Timestamp), F("run_id", Login, RunID), F("metas", Login, Metas),
                    F("credential", Login, Credential), field("client_spec", &msg::Login::ClientSpec),
                    F("pool_count", Login, PoolCount));
// An empty Error is left out, so a reply lacking the key reports no error.
BRINDLOW_MSG_RECORD(LoginResp, F("version", LoginResp, Version), F("run_id", LoginResp, RunID),
                    F("error", LoginResp, Error));
// One flat table carries the settings for whatever proxy_type names, and omission keeps the body
// short: a proxy with only its name, type and remote port set is sent as three keys. The reader
// cannot tell a member dropped for being empty from one that was never set.
BRINDLOW_MSG_RECORD(NewProxy, F("proxy_name", NewProxy, ProxyName), F("proxy_type", NewProxy, ProxyType),
                    F("use_encryption", NewProxy, UseEncryption), F("use_compression", NewProxy, UseCompression),
                    F("bandwidth_limit", NewProxy, BandwidthLimit),
                    F("bandwidth_limit_mode", NewProxy, BandwidthLimitMode), F("group", NewProxy, Group),
                    F("group_key", NewProxy, GroupKey), F("metas", NewProxy, Metas),
                    F("annotations", NewProxy, Annotations), F("local_port", NewProxy, LocalPort),
                    F("remote_port", NewProxy, RemotePort), F("custom_domains", NewProxy, CustomDomains),
                    F("subdomain", NewProxy, SubDomain), F("locations", NewProxy, Locations),
                    F("http_user", NewProxy, HTTPUser), F("http_pwd", NewProxy, HTTPPwd),
                    F("host_header_rewrite", NewProxy, HostHeaderRewrite), F("headers", NewProxy, Headers),
                    F("response_headers", NewProxy, ResponseHeaders),
                    F("route_by_http_user", NewProxy, RouteByHTTPUser), F("sk", NewProxy, Sk),
                    F("allow_users", NewProxy, AllowUsers), F("multiplexer", NewProxy, Multiplexer));
BRINDLOW_MSG_RECORD(NewProxyResp, F("proxy_name", NewProxyResp, ProxyName),
                    F("remote_addr", NewProxyResp, RemoteAddr), F("error", NewProxyResp, Error));
BRINDLOW_MSG_RECORD(CloseProxy, F("proxy_name", CloseProxy, ProxyName));
BRINDLOW_MSG_RECORD(NewWorkConn, F("run_id", NewWorkConn, RunID), F("privilege_key", NewWorkConn, PrivilegeKey),
                    F("timestamp", NewWorkConn, Timestamp));
// Written out by hand with the same three members the macro generates; the tuple is empty because
// the message has no fields, and its body is an empty object.
template <>
struct Record<msg::ReqWorkConn> {
  static constexpr std::string_view name = "ReqWorkConn";
  static constexpr std::string_view type_name = "msg.ReqWorkConn";
  static constexpr auto fields = std::tuple<>();
};
BRINDLOW_MSG_RECORD(StartWorkConn, F("proxy_name", StartWorkConn, ProxyName),
                    F("src_addr", StartWorkConn, SrcAddr), F("dst_addr", StartWorkConn, DstAddr),
                    F("src_port", StartWorkConn, SrcPort), F("dst_port", StartWorkConn, DstPort),
                    F("error", StartWorkConn, Error));
BRINDLOW_MSG_RECORD(NewVisitorConn, F("run_id", NewVisitorConn, RunID), F("proxy_name", NewVisitorConn, ProxyName),
                    F("sign_key", NewVisitorConn, SignKey), F("timestamp", NewVisitorConn, Timestamp),
                    F("use_encryption", NewVisitorConn, UseEncryption),
                    F("use_compression", NewVisitorConn, UseCompression));
BRINDLOW_MSG_RECORD(NewVisitorConnResp, F("proxy_name", NewVisitorConnResp, ProxyName),
                    F("error", NewVisitorConnResp, Error));
BRINDLOW_MSG_RECORD(Ping, F("privilege_key", Ping, PrivilegeKey), F("timestamp", Ping, Timestamp));
// Without an error the body is an empty object, just like that of ReqWorkConn. A body therefore
// does not reveal its type, and UnmarshalBody depends on m already holding the right record.
BRINDLOW_MSG_RECORD(Pong, F("error", Pong, Error));
// These keys are capitalised and lack kOmitEmpty, so an address that is written shows all three,
// even with an empty Zone.
BRINDLOW_MSG_RECORD(UDPAddr, field("IP", &msg::UDPAddr::IP), field("Port", &msg::UDPAddr::Port),
                    field("Zone", &msg::UDPAddr::Zone));
BRINDLOW_MSG_RECORD(UDPPacket, F("c", UDPPacket, Content), F("l", UDPPacket, LocalAddr),
                    F("r", UDPPacket, RemoteAddr));
BRINDLOW_MSG_RECORD(NatHoleVisitor, F("transaction_id", NatHoleVisitor, TransactionID),
                    F("proxy_name", NatHoleVisitor, ProxyName), F("pre_check", NatHoleVisitor, PreCheck),
                    F("protocol", NatHoleVisitor, Protocol), F("sign_key", NatHoleVisitor, SignKey),
                    F("timestamp", NatHoleVisitor, Timestamp), F("mapped_addrs", NatHoleVisitor, MappedAddrs),
                    F("assisted_addrs", NatHoleVisitor, AssistedAddrs));
BRINDLOW_MSG_RECORD(NatHoleClient, F("transaction_id", NatHoleClient, TransactionID),
                    F("proxy_name", NatHoleClient, ProxyName), F("sid", NatHoleClient, Sid),
                    F("mapped_addrs", NatHoleClient, MappedAddrs), F("assisted_addrs", NatHoleClient, AssistedAddrs));
BRINDLOW_MSG_RECORD(PortsRange, F("from", PortsRange, From), F("to", PortsRange, To));
// The key read_timeout drops the unit that its member ReadTimeoutMs names, while send_delay_ms
// keeps it, so keys cannot be derived from member names.
BRINDLOW_MSG_RECORD(NatHoleDetectBehavior, F("role", NatHoleDetectBehavior, Role),
                    F("mode", NatHoleDetectBehavior, Mode), F("ttl", NatHoleDetectBehavior, TTL),
                    F("send_delay_ms", NatHoleDetectBehavior, SendDelayMs),
                    F("read_timeout", NatHoleDetectBehavior, ReadTimeoutMs),
                    F("candidate_ports", NatHoleDetectBehavior, CandidatePorts),
                    F("send_random_ports", NatHoleDetectBehavior, SendRandomPorts),
                    F("listen_random_ports", NatHoleDetectBehavior, ListenRandomPorts));
// detect_behavior is written even when the reply only carries an error; its own members are
// omitted when empty, so it can shrink to an empty object.
BRINDLOW_MSG_RECORD(NatHoleResp, F("transaction_id", NatHoleResp, TransactionID), F("sid", NatHoleResp, Sid),
                    F("protocol", NatHoleResp, Protocol), F("candidate_addrs", NatHoleResp, CandidateAddrs),
                    F("assisted_addrs", NatHoleResp, AssistedAddrs),
                    field("detect_behavior", &msg::NatHoleResp::DetectBehavior), F("error", NatHoleResp, Error));
BRINDLOW_MSG_RECORD(NatHoleSid, F("transaction_id", NatHoleSid, TransactionID), F("sid", NatHoleSid, Sid),
                    F("response", NatHoleSid, Response), F("nonce", NatHoleSid, Nonce));
// A Success at its empty value is dropped, leaving sid alone, so a reader has to take the missing
// key as no success.
BRINDLOW_MSG_RECORD(NatHoleReport, F("sid", NatHoleReport, Sid), F("success", NatHoleReport, Success));

#undef F
#undef BRINDLOW_MSG_RECORD

}  // namespace brindlow::json
