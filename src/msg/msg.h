// Control messages exchanged with a ryxs server, as plain records.
//
// Every record knows its one-byte kind code (`kKind`). The JSON field tables live in
// msg_json.h so that code which only fills records does not pull in the codec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindlow::msg {

// Kind codes: one ASCII byte in front of every frame.
inline constexpr char kTypeLogin = 'o';
// Codes must stay distinct. A repeated one would pass the kind check, but NewMessageByKind would
// build the first alternative in Message that has it, and the body would be read as the wrong
// record.
inline constexpr char kTypeLoginResp = '1';
inline constexpr char kTypeNewProxy = 'p';
inline constexpr char kTypeNewProxyResp = '2';
inline constexpr char kTypeCloseProxy = 'c';
inline constexpr char kTypeNewWorkConn = 'w';
inline constexpr char kTypeReqWorkConn = 'r';
inline constexpr char kTypeStartWorkConn = 's';
inline constexpr char kTypeNewVisitorConn = 'v';
inline constexpr char kTypeNewVisitorConnResp = '3';
inline constexpr char kTypePing = 'h';
inline constexpr char kTypePong = '4';
inline constexpr char kTypeUDPPacket = 'u';
inline constexpr char kTypeNatHoleVisitor = 'i';
inline constexpr char kTypeNatHoleClient = 'n';
inline constexpr char kTypeNatHoleResp = 'm';
inline constexpr char kTypeNatHoleSid = '5';
inline constexpr char kTypeNatHoleReport = '6';

// The control session routes NatHoleResp answers by this name.
inline constexpr std::string_view kTypeNameNatHoleResp = "NatHoleResp";

using StringMap = std::map<std::string, std::string>;

// Has no kKind, so it cannot serve as a Message alternative; it travels as a field of Login.
struct ClientSpec {
  std::string Type;
  bool AlwaysAuthPass = false;
  bool operator==(const ClientSpec&) const = default;
};

struct Login {
  // KindOf, NewMessageByKind and the kind table all read this constant from the type. A new record
  // therefore needs its own code here, a place in Message and JSON fields in msg_json.h.
  static constexpr char kKind = kTypeLogin;
  std::string Version;
  std::string Hostname;
  std::string Os;
  std::string Arch;
  std::string User;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  std::string RunID;
  // A std::map is walked in key order, so maps with the same entries compare equal whatever the
  // order of insertion.
  StringMap Metas;
  std::string Credential;
  ::brindlow::msg::ClientSpec ClientSpec;
  int PoolCount = 0;
  bool operator==(const Login&) const = default;
};

struct LoginResp {
  static constexpr char kKind = kTypeLoginResp;
  std::string Version;
  std::string RunID;
  // A string that travels as JSON text; inside this struct it hides any outer type called Error,
  // such as the one the reading functions return.
  std::string Error;
  bool operator==(const LoginResp&) const = default;
};

struct NewProxy {
  static constexpr char kKind = kTypeNewProxy;
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string BandwidthLimit;
  std::string BandwidthLimitMode;
  std::string Group;
  std::string GroupKey;
  StringMap Metas;
  StringMap Annotations;
  // An int, where StartWorkConn uses 16 bits for its ports, so the type does not limit a value
  // here to 65535.
  int LocalPort = 0;
  int RemotePort = 0;
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  StringMap Headers;
  StringMap ResponseHeaders;
  std::string RouteByHTTPUser;
  std::string Sk;
  std::vector<std::string> AllowUsers;
  std::string Multiplexer;
  bool operator==(const NewProxy&) const = default;
};

struct NewProxyResp {
  static constexpr char kKind = kTypeNewProxyResp;
  std::string ProxyName;
  std::string RemoteAddr;
  std::string Error;
  bool operator==(const NewProxyResp&) const = default;
};

struct CloseProxy {
  static constexpr char kKind = kTypeCloseProxy;
  std::string ProxyName;
  bool operator==(const CloseProxy&) const = default;
};

struct NewWorkConn {
  static constexpr char kKind = kTypeNewWorkConn;
  std::string RunID;
  std::string PrivilegeKey;
  // The same signed 64-bit type in every record that has a Timestamp, so a value can be copied
  // between them without narrowing.
  std::int64_t Timestamp = 0;
  bool operator==(const NewWorkConn&) const = default;
};

// No fields: the kind code is the whole message. The frame still needs a JSON body, as an empty
// one fails to decode.
struct ReqWorkConn {
  static constexpr char kKind = kTypeReqWorkConn;
  bool operator==(const ReqWorkConn&) const = default;
};

struct StartWorkConn {
  static constexpr char kKind = kTypeStartWorkConn;
  std::string ProxyName;
  std::string SrcAddr;
  std::string DstAddr;
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::string Error;
  bool operator==(const StartWorkConn&) const = default;
};

struct NewVisitorConn {
  static constexpr char kKind = kTypeNewVisitorConn;
  std::string RunID;
  std::string ProxyName;
  std::string SignKey;
  std::int64_t Timestamp = 0;
  // Both switches start false, as in NewProxy, so a record filled without them asks for neither.
  bool UseEncryption = false;
  bool UseCompression = false;
  bool operator==(const NewVisitorConn&) const = default;
};

struct NewVisitorConnResp {
  static constexpr char kKind = kTypeNewVisitorConnResp;
  std::string ProxyName;
  std::string Error;
  bool operator==(const NewVisitorConnResp&) const = default;
};

struct Ping {
  static constexpr char kKind = kTypePing;
  std::string PrivilegeKey;
  std::int64_t Timestamp = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  static constexpr char kKind = kTypePong;
  std::string Error;
  bool operator==(const Pong&) const = default;
};

// A UDP endpoint as carried inside UDPPacket: all three keys are always written.
struct UDPAddr {
  std::string IP;
  int Port = 0;
  std::string Zone;
  bool operator==(const UDPAddr&) const = default;
};

// Raw bytes carried as standard Base64 text in JSON.
struct Bytes {
  // Holds the raw bytes, not the Base64 text, so size() is the true length and zero bytes are
  // allowed. The wrapper type lets the JSON overloads tell it from an ordinary string field.
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct UDPPacket {
  static constexpr char kKind = kTypeUDPPacket;
  // Base64 makes 4 characters of every 3 bytes: 7680 bytes already take 10240, all that
  // kMaxMsgLength allows a reader, so content must stay below that to leave room for the keys.
  Bytes Content;
  // Optional, so a missing address stays distinct from one whose fields are empty and zero.
  std::optional<UDPAddr> LocalAddr;
  std::optional<UDPAddr> RemoteAddr;
  bool operator==(const UDPPacket&) const = default;
};

struct NatHoleVisitor {
  static constexpr char kKind = kTypeNatHoleVisitor;
  std::string TransactionID;
  std::string ProxyName;
  bool PreCheck = false;
  std::string Protocol;
  std::string SignKey;
  std::int64_t Timestamp = 0;
  std::vector<std::string> MappedAddrs;
  std::vector<std::string> AssistedAddrs;
  bool operator==(const NatHoleVisitor&) const = default;
};

struct NatHoleClient {
  static constexpr char kKind = kTypeNatHoleClient;
  std::string TransactionID;
  std::string ProxyName;
  std::string Sid;
  std::vector<std::string> MappedAddrs;
  std::vector<std::string> AssistedAddrs;
  bool operator==(const NatHoleClient&) const = default;
};

// The type enforces no order between From and To, so code that walks a range received from a peer
// must check it first.
struct PortsRange {
  int From = 0;
  int To = 0;
  bool operator==(const PortsRange&) const = default;
};

// Without a kKind this is no message of its own; it reaches the peer inside a NatHoleResp.
struct NatHoleDetectBehavior {
  std::string Role;
  int Mode = 0;
  int TTL = 0;
  int SendDelayMs = 0;
  int ReadTimeoutMs = 0;
  std::vector<PortsRange> CandidatePorts;
  int SendRandomPorts = 0;
  int ListenRandomPorts = 0;
  bool operator==(const NatHoleDetectBehavior&) const = default;
};

struct NatHoleResp {
  static constexpr char kKind = kTypeNatHoleResp;
  std::string TransactionID;
  std::string Sid;
  std::string Protocol;
  std::vector<std::string> CandidateAddrs;
  std::vector<std::string> AssistedAddrs;
  // Held by value, so a response always has one; in a new record its numbers are 0 and its role
  // and port list empty.
  NatHoleDetectBehavior DetectBehavior;
  std::string Error;
  bool operator==(const NatHoleResp&) const = default;
};

struct NatHoleSid {
  static constexpr char kKind = kTypeNatHoleSid;
  std::string TransactionID;
  std::string Sid;
  bool Response = false;
  std::string Nonce;
  bool operator==(const NatHoleSid&) const = default;
};

struct NatHoleReport {
  static constexpr char kKind = kTypeNatHoleReport;
  // The only identifier here: the other four NatHole messages also carry a TransactionID, so a
  // report has to be matched by Sid.
  std::string Sid;
  bool Success = false;
  bool operator==(const NatHoleReport&) const = default;
};

// Any one message. The alternatives are in kind-table order.
using Message = std::variant<Login, LoginResp, NewProxy, NewProxyResp, CloseProxy, NewWorkConn, ReqWorkConn,
                             StartWorkConn, NewVisitorConn, NewVisitorConnResp, Ping, Pong, UDPPacket,
                             NatHoleVisitor, NatHoleClient, NatHoleResp, NatHoleSid, NatHoleReport>;

// The kind code of a message.
char KindOf(const Message& m);
// A new empty record for a kind code; nothing for a byte outside the table.
std::optional<Message> NewMessageByKind(char kind);

}  // namespace brindlow::msg
