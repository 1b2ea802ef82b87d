// NTLM messages for proxy authentication: the negotiate message, the reader of the
// server's challenge, and the NTLMv2 authenticate message.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::net::proxy::ntlm {

using Bytes8 = std::array<std::uint8_t, 8>;
using Bytes16 = std::array<std::uint8_t, 16>;

// Negotiate flags.
inline constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr std::uint32_t kNegotiateOem = 0x00000002;
inline constexpr std::uint32_t kRequestTarget = 0x00000004;
inline constexpr std::uint32_t kNegotiateNtlm = 0x00000200;
inline constexpr std::uint32_t kNegotiateOemDomainSupplied = 0x00001000;
inline constexpr std::uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr std::uint32_t kNegotiate128 = 0x20000000;
inline constexpr std::uint32_t kNegotiate56 = 0x80000000;

// What this client asks for. No key exchange, signing or sealing: the messages
// only authenticate the proxy connection.
inline constexpr std::uint32_t kClientFlags = kNegotiateUnicode | kNegotiateOem | kRequestTarget | kNegotiateNtlm |
                                              kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity |
                                              kNegotiate128 | kNegotiate56;

// "user" → ("", "user"); "DOMAIN\user" → ("DOMAIN", "user").
struct Identity {
  std::string domain;
  std::string user;
};
Identity SplitDomainUser(std::string_view name);

// NEGOTIATE_MESSAGE; the domain (may be empty) goes in OEM form.
std::string NegotiateMessage(std::string_view domain);

struct Challenge {
  std::uint32_t flags = 0;
  Bytes8 server_challenge{};
  std::string target_name;  // raw bytes as sent
  std::string target_info;  // raw AV pairs, handed back in the response
  bool has_timestamp = false;
  std::uint64_t timestamp = 0;  // MsvAvTimestamp from target_info, when present
};

// Reads a CHALLENGE_MESSAGE; every offset and length is checked against the message.
Result<Challenge> ParseChallenge(std::string_view message);

// NTOWFv2: HMAC-MD5 keyed by MD4(UTF-16LE(password)) over UTF-16LE(upper(user) + domain).
Bytes16 NtowfV2(std::string_view user, std::string_view password, std::string_view domain);

struct V2Response {
  std::string nt_response;  // NTProofStr followed by the client blob
  std::string lm_response;  // LMv2, or 24 zero bytes when the server sent a timestamp
  Bytes16 session_base_key{};
};

// NTLMv2 responses for a challenge. `timestamp` (100 ns since 1601) and
// `client_challenge` are inputs so that results can be reproduced; the server's
// own timestamp replaces `timestamp` when the challenge carries one.
V2Response ComputeV2Response(const Challenge& challenge, std::string_view user, std::string_view password,
                             std::string_view domain, std::uint64_t timestamp, const Bytes8& client_challenge);

// AUTHENTICATE_MESSAGE with NTLMv2 responses. Names go in UTF-16LE when the server
// chose Unicode, else as they are. The workstation name is left empty.
Result<std::string> AuthenticateMessage(const Challenge& challenge, std::string_view user, std::string_view password,
                                        std::string_view domain, std::uint64_t timestamp,
                                        const Bytes8& client_challenge);

// Now as an NTLM timestamp (100 ns intervals since 1601-01-01 UTC).
std::uint64_t TimestampFromUnixNanos(std::int64_t unix_nanos);

// UTF-8 → UTF-16LE; invalid sequences become U+FFFD.
std::string Utf16Le(std::string_view utf8);

}  // namespace brindlow::net::proxy::ntlm
