/*
 * Builds and reads the messages of an NTLMv2 exchange as byte strings, without I/O.
 * NegotiateMessage opens the exchange, ParseChallenge checks the server's answer and copies out
 * what the response needs, and AuthenticateMessage gets the proofs from ComputeV2Response and lays
 * out the final message. Numbers are little-endian, and variable parts sit in a payload found
 * through length and offset fields. Time and client challenge are passed in, so equal inputs give
 * equal messages.
 */
#include "net/proxy/ntlm.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "net/proxy/md4.h"

namespace brindlow::net::proxy::ntlm {

namespace {

// The explicit length keeps the closing NUL, which is part of the signature; a view built from the
// literal alone would stop before it.
constexpr std::string_view kSignature{"NTLMSSP\0", 8};
constexpr std::uint32_t kTypeNegotiate = 1;
constexpr std::uint32_t kTypeChallenge = 2;
constexpr std::uint32_t kTypeAuthenticate = 3;
constexpr std::uint16_t kAvEol = 0;
constexpr std::uint16_t kAvTimestamp = 7;

void Put16(std::string& out, std::uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}
void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += char((v >> (8 * i)) & 0xff);
}
// Does no bounds check, so callers test the size first. The casts to uint8_t keep bytes from 0x80
// up from being sign-extended.
std::uint16_t Get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8);
}
std::uint32_t Get32(std::string_view s, std::size_t at) { return Get16(s, at) | std::uint32_t(Get16(s, at + 2)) << 16; }
std::uint64_t Get64(std::string_view s, std::size_t at) { return Get32(s, at) | std::uint64_t(Get32(s, at + 4)) << 32; }

// A security buffer field (length, allocated length, offset) pointing into the payload.
void PutField(std::string& header, std::size_t length, std::size_t offset) {
  // A length above 0xffff would lose its high bits, which is why AuthenticateMessage checks its
  // fields beforehand.
  Put16(header, static_cast<std::uint16_t>(length));
  Put16(header, static_cast<std::uint16_t>(length));
  Put32(header, static_cast<std::uint32_t>(offset));
}

// The bytes a security buffer field at `at` describes, checked against the message.
Result<std::string_view> Field(std::string_view msg, std::size_t at, std::string_view what) {
  const std::size_t len = Get16(msg, at);
  const std::size_t off = Get32(msg, at + 4);
  // An empty field is accepted before its offset is looked at, so the offset may then hold
  // anything.
  if (len == 0) return std::string_view{};
  // Subtracting avoids an overflow in off + len. In a 60-byte message, offset 50 allows a length
  // of 10 but not 11.
  if (off > msg.size() || len > msg.size() - off)
    return Error::New("ntlm: challenge " + std::string(what) + " lies outside the message");
  return msg.substr(off, len);
}

Bytes16 HmacMd5(const std::uint8_t* key, std::size_t key_len, std::string_view data) {
  Bytes16 out{};
  unsigned int n = 0;
  HMAC(EVP_md5(), key, static_cast<int>(key_len), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out.data(), &n);
  return out;
}

// The view only borrows the bytes, so a temporary may be passed only if the result is copied
// within the same expression.
std::string_view View(const auto& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Splits at the first backslash: "CORP\ann" gives "CORP" and "ann", and a further backslash stays
// in the second part.
Identity SplitDomainUser(std::string_view name) {
  const auto slash = name.find('\\');
  if (slash == std::string_view::npos) return {"", std::string(name)};
  return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

// Does not fail on bad UTF-8: a byte that starts no valid sequence becomes U+FFFD, and decoding
// resumes at the very next byte.
std::string Utf16Le(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  auto put = [&out](std::uint32_t unit) { Put16(out, static_cast<std::uint16_t>(unit)); };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    std::uint32_t cp = 0xfffd;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 || (c >> 4) == 0xe || (c >> 3) == 0x1e) {
      len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
      // Keeps the payload bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for lengths 2, 3
      // and 4.
      std::uint32_t v = c & (0x7f >> len);
      bool ok = i + len <= s.size();
      for (std::size_t k = 1; ok && k < len; ++k) {
        const auto cc = static_cast<std::uint8_t>(s[i + k]);
        ok = (cc & 0xc0) == 0x80;
        v = (v << 6) | (cc & 0x3f);
      }
      static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      // The minimum for each length refuses overlong forms: C0 80 decodes to 0, below 0x80.
      // Surrogates and values past U+10FFFF are refused as well.
      if (ok && v >= kMin[len] && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff)) {
        cp = v;
      } else {
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xf600, which gives 0xd83d and 0xde00.
      cp -= 0x10000;
      put(0xd800 + (cp >> 10));
      put(0xdc00 + (cp & 0x3ff));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string NegotiateMessage(std::string_view domain) {
  std::uint32_t flags = kClientFlags;
  if (!domain.empty()) flags |= kNegotiateOemDomainSupplied;
  // Signature 8, type 4, flags 4 and two fields of 8 bytes make 32, where the domain starts.
  constexpr std::size_t kHeader = 32;
  std::string out(kSignature);
  Put32(out, kTypeNegotiate);
  Put32(out, flags);
  PutField(out, domain.size(), kHeader);                  // domain
  PutField(out, 0, kHeader + domain.size());              // workstation: none
  out.append(domain);
  return out;
}

Result<Challenge> ParseChallenge(std::string_view msg) {
  // Signature, type, target name field, flags and server challenge: 32 bytes at least.
  if (msg.size() < 32) return Error::New("ntlm: challenge message too short");
  if (msg.substr(0, 8) != kSignature) return Error::New("ntlm: challenge message has a bad signature");
  if (Get32(msg, 8) != kTypeChallenge) return Error::New("ntlm: not a challenge message");
  Challenge c;
  c.flags = Get32(msg, 20);
  std::memcpy(c.server_challenge.data(), msg.data() + 24, 8);
  // The target name takes no part in the response; some servers (squid's
  // ntlm_fake_auth) send a garbage offset for it, so a bad one is ignored.
  if (auto name = Field(msg, 12, "target name"); name.ok()) c.target_name = std::string(*name);
  // Target information goes back to the server inside the response, so it must be
  // whole. It is there only when the flag says so: older servers end the header at
  // 40 bytes and put the target name where its field would be.
  if ((c.flags & kNegotiateTargetInfo) != 0) {
    // The field starts at 40 and takes 8 bytes.
    if (msg.size() < 48) return Error::New("ntlm: challenge announces target information but has no room for it");
    auto info = Field(msg, 40, "target information");
    if (!info.ok()) return info.error();
    c.target_info = std::string(*info);
  }
  // Walk the AV pairs: each is id, length, value; the list ends with MsvAvEOL.
  std::string_view av = c.target_info;
  // Checks the list's structure and picks out the time; target_info itself stays unchanged for the
  // response. Each round removes at least 4 bytes, so the loop ends even without a closing pair.
  while (!av.empty()) {
    if (av.size() < 4) return Error::New("ntlm: truncated target information");
    const std::uint16_t id = Get16(av, 0);
    const std::size_t len = Get16(av, 2);
    if (av.size() - 4 < len) return Error::New("ntlm: truncated target information");
    if (id == kAvEol) break;
    if (id == kAvTimestamp) {
      if (len != 8) return Error::New("ntlm: bad timestamp in target information");
      c.has_timestamp = true;
      c.timestamp = Get64(av, 4);
    }
    av.remove_prefix(4 + len);
  }
  return c;
}

Bytes16 NtowfV2(std::string_view user, std::string_view password, std::string_view domain) {
  const auto password_hash = Md4(Utf16Le(password));
  // Only the user name is upper-cased, so a domain written in another case gives a different key.
  const std::string identity = Utf16Le(AsciiUpper(user) + std::string(domain));
  return HmacMd5(password_hash.data(), password_hash.size(), identity);
}

V2Response ComputeV2Response(const Challenge& challenge, std::string_view user, std::string_view password,
                             std::string_view domain, std::uint64_t timestamp, const Bytes8& client_challenge) {
  const Bytes16 key = NtowfV2(user, password, domain);
  // The server's own time, when sent, takes precedence over the caller's.
  const std::uint64_t when = challenge.has_timestamp ? challenge.timestamp : timestamp;

  // The client blob: version 1.1, reserved, time, client challenge, reserved,
  // the server's AV pairs, and four closing zero bytes.
  std::string blob;
  blob.reserve(28 + challenge.target_info.size() + 4);
  // The braces pick the initializer-list constructor, so all eight bytes are stored, zeros
  // included.
  blob += std::string{1, 1, 0, 0, 0, 0, 0, 0};
  Put64(blob, when);
  blob.append(View(client_challenge));
  Put32(blob, 0);
  blob.append(challenge.target_info);
  Put32(blob, 0);

  std::string proof_input(View(challenge.server_challenge));
  proof_input += blob;
  // The proof covers the server challenge and the blob. The same blob follows it in nt_response,
  // so the server can repeat the calculation.
  const Bytes16 nt_proof = HmacMd5(key.data(), key.size(), proof_input);

  V2Response r;
  r.nt_response = std::string(View(nt_proof)) + blob;
  if (challenge.has_timestamp) {
    // A server that sends its time expects no LMv2 response: 24 zero bytes stand in.
    r.lm_response = std::string(24, '\0');
  } else {
    std::string lm_input(View(challenge.server_challenge));
    lm_input.append(View(client_challenge));
    // 16 bytes of HMAC and 8 of client challenge make 24, the same size as the zero filler.
    r.lm_response = std::string(View(HmacMd5(key.data(), key.size(), lm_input))) + std::string(View(client_challenge));
  }
  r.session_base_key = HmacMd5(key.data(), key.size(), View(nt_proof));
  return r;
}

Result<std::string> AuthenticateMessage(const Challenge& challenge, std::string_view user, std::string_view password,
                                        std::string_view domain, std::uint64_t timestamp,
                                        const Bytes8& client_challenge) {
  const V2Response r = ComputeV2Response(challenge, user, password, domain, timestamp, client_challenge);
  // The flag governs just the names sent in the message; the key is derived from UTF-16 either
  // way.
  const bool unicode = (challenge.flags & kNegotiateUnicode) != 0;
  const std::string domain_field = unicode ? Utf16Le(domain) : std::string(domain);
  const std::string user_field = unicode ? Utf16Le(user) : std::string(user);
  // lm_response needs no check because it is 24 bytes in both cases.
  if (domain_field.size() > 0xffff || user_field.size() > 0xffff || r.nt_response.size() > 0xffff)
    return Error::New("ntlm: authenticate message field too long");

  // Offers only what both sides support, then leaves exactly one of the two character set flags
  // on.
  std::uint32_t flags = kClientFlags & challenge.flags;
  flags |= unicode ? kNegotiateUnicode : kNegotiateOem;
  if (unicode) flags &= ~kNegotiateOem;

  // Header without version or MIC: the payload starts at 64.
  constexpr std::size_t kHeader = 64;
  // Each field records the current offset, then off moves past its data. The 24-byte LM response
  // at 64 puts the NT response at 88.
  std::size_t off = kHeader;
  std::string out(kSignature);
  Put32(out, kTypeAuthenticate);
  PutField(out, r.lm_response.size(), off);
  off += r.lm_response.size();
  PutField(out, r.nt_response.size(), off);
  off += r.nt_response.size();
  PutField(out, domain_field.size(), off);
  off += domain_field.size();
  PutField(out, user_field.size(), off);
  off += user_field.size();
  PutField(out, 0, off);  // workstation
  PutField(out, 0, off);  // encrypted random session key: no key exchange
  Put32(out, flags);
  // The payload must follow in the order in which the offsets were given out above.
  out += r.lm_response;
  out += r.nt_response;
  out += domain_field;
  out += user_field;
  return out;
}

std::uint64_t TimestampFromUnixNanos(std::int64_t unix_nanos) {
  // 1601-01-01 to 1970-01-01 is 11644473600 seconds.
  constexpr std::uint64_t kEpochDelta = 11644473600ull * 10'000'000ull;
  // Nanoseconds become 100 ns ticks, so one second after 1970 adds 10,000,000; a remainder under
  // 100 ns is dropped.
  return kEpochDelta + static_cast<std::uint64_t>(unix_nanos / 100);
}

}  // namespace brindlow::net::proxy::ntlm
