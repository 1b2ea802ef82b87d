#include "net/proxy/ntlm.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "net/proxy/md4.h"

namespace brindlow::net::proxy::ntlm {
namespace {

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& a) {
  return Hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

std::uint16_t U16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8);
}
std::uint32_t U32(std::string_view s, std::size_t at) { return U16(s, at) | std::uint32_t(U16(s, at + 2)) << 16; }
// The bytes a security buffer field at `at` points to.
std::string_view FieldOf(std::string_view msg, std::size_t at) { return msg.substr(U32(msg, at + 4), U16(msg, at)); }

void Le16(std::string& s, std::uint16_t v) {
  s += char(v & 0xff);
  s += char(v >> 8);
}
void Le32(std::string& s, std::uint32_t v) {
  Le16(s, v & 0xffff);
  Le16(s, v >> 16);
}

// A challenge message as a server would send it: header of 48 bytes, then the
// target name and the AV pairs.
struct ChallengeSpec {
  std::uint32_t flags = kNegotiateUnicode | kNegotiateNtlm | kNegotiateTargetInfo | kNegotiateAlwaysSign |
                        kNegotiateExtendedSessionSecurity;
  std::string server_challenge = std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  std::string target_name = Utf16Le("Domain");
  std::string target_info;

  ChallengeSpec& Av(std::uint16_t id, std::string value) {
    Le16(target_info, id);
    Le16(target_info, static_cast<std::uint16_t>(value.size()));
    target_info += value;
    return *this;
  }
  ChallengeSpec& Eol() { return Av(0, ""); }

  std::string Build() const {
    std::string m("NTLMSSP\0", 8);
    Le32(m, 2);
    Le16(m, static_cast<std::uint16_t>(target_name.size()));
    Le16(m, static_cast<std::uint16_t>(target_name.size()));
    Le32(m, 48);
    Le32(m, flags);
    m += server_challenge;
    m += std::string(8, '\0');
    Le16(m, static_cast<std::uint16_t>(target_info.size()));
    Le16(m, static_cast<std::uint16_t>(target_info.size()));
    Le32(m, static_cast<std::uint32_t>(48 + target_name.size()));
    return m + target_name + target_info;
  }
};

std::string Timestamp(std::uint64_t t) {
  std::string s;
  Le32(s, static_cast<std::uint32_t>(t));
  Le32(s, static_cast<std::uint32_t>(t >> 32));
  return s;
}

TEST(Md4, KnownAnswers) {
  struct Case {
    const char* input;
    const char* digest;
  };
  // RFC 1320, appendix A.5: the lengths cross the one- and two-block padding cases.
  const Case cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Hex(Md4(c.input)), c.digest);
  }
}

TEST(Ntlm, PasswordHashOfTheProtocolExample) {
  // The NTLMv2 example of the protocol documentation: User / Password / Domain.
  EXPECT_EQ(Hex(NtowfV2("User", "Password", "Domain")), "0c868a403bfd7a93a3001ef22ef02e3f");
  // The user name is upper-cased, the domain is not.
  EXPECT_EQ(Hex(NtowfV2("user", "Password", "Domain")), Hex(NtowfV2("USER", "Password", "Domain")));
  EXPECT_NE(Hex(NtowfV2("User", "Password", "DOMAIN")), Hex(NtowfV2("User", "Password", "Domain")));
}

TEST(Ntlm, SplitsDomainFromUser) {
  struct Case {
    const char* name;
    const char* domain;
    const char* user;
  };
  const Case cases[] = {{"alice", "", "alice"},
                        {"CORP\\alice", "CORP", "alice"},
                        {"\\alice", "", "alice"},
                        {"CORP\\", "CORP", ""},
                        {"A\\B\\c", "A", "B\\c"}};
  for (const auto& c : cases) {
    auto id = SplitDomainUser(c.name);
    EXPECT_EQ(id.domain, c.domain) << c.name;
    EXPECT_EQ(id.user, c.user) << c.name;
  }
}

TEST(Ntlm, Utf16LeOfNonAscii) {
  EXPECT_EQ(Hex(Utf16Le("Ab")), "41006200");
  EXPECT_EQ(Hex(Utf16Le("J\xc3\xb6rg")), "4a00f60072006700");  // ö = U+00F6
  EXPECT_EQ(Hex(Utf16Le("\xf0\x9f\x98\x80")), "3dd800de");  // U+1F600 as a surrogate pair
  EXPECT_EQ(Hex(Utf16Le("\xff" "a")), "fdff6100");         // invalid byte → U+FFFD
  EXPECT_EQ(Hex(Utf16Le("\xc0\x80")), "fdfffdff");         // overlong NUL refused
}

TEST(Ntlm, NegotiateMessageAnnouncesTheDomain) {
  const std::string with = NegotiateMessage("CORP");
  EXPECT_EQ(with.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(U32(with, 8), 1u);
  const std::uint32_t flags = U32(with, 12);
  EXPECT_TRUE(flags & kNegotiateOemDomainSupplied);
  EXPECT_TRUE(flags & kNegotiateNtlm);
  EXPECT_TRUE(flags & kNegotiateUnicode);
  EXPECT_EQ(FieldOf(with, 16), "CORP");
  EXPECT_EQ(U16(with, 24), 0u);  // no workstation

  const std::string without = NegotiateMessage("");
  EXPECT_FALSE(U32(without, 12) & kNegotiateOemDomainSupplied);
  EXPECT_EQ(without.size(), 32u);
}

TEST(Ntlm, ParsesChallengeWithTargetInfo) {
  ChallengeSpec spec;
  spec.Av(2, Utf16Le("Domain")).Av(1, Utf16Le("Server")).Av(7, Timestamp(0x01d9'0000'1234'5678)).Eol();
  auto c = ParseChallenge(spec.Build());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->flags, spec.flags);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->server_challenge.data()), 8), spec.server_challenge);
  EXPECT_EQ(c->target_name, Utf16Le("Domain"));
  EXPECT_EQ(c->target_info, spec.target_info);
  EXPECT_TRUE(c->has_timestamp);
  EXPECT_EQ(c->timestamp, 0x01d9'0000'1234'5678u);

  // The oldest form: 32 bytes, no target information at all.
  ChallengeSpec bare;
  bare.target_name.clear();
  bare.flags &= ~kNegotiateTargetInfo;
  auto short_form = ParseChallenge(bare.Build().substr(0, 32));
  ASSERT_TRUE(short_form.ok()) << short_form.error().text();
  EXPECT_TRUE(short_form->target_info.empty());
  EXPECT_FALSE(short_form->has_timestamp);
}

TEST(Ntlm, RefusesBrokenChallenges) {
  ChallengeSpec good;
  good.Av(2, Utf16Le("D")).Eol();
  const std::string base = good.Build();
  auto patched = [&](std::size_t at, std::uint32_t v) {
    std::string m = base;
    std::string le;
    Le32(le, v);
    m.replace(at, 4, le);
    return m;
  };
  ChallengeSpec truncated_av;
  truncated_av.target_info = std::string("\x02\x00\x10\x00", 4) + "abc";
  ChallengeSpec short_timestamp;
  short_timestamp.Av(7, "1234").Eol();
  ChallengeSpec av_header_cut;
  av_header_cut.target_info = "\x02\x00";

  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"too short", base.substr(0, 31)},
      {"target info flag without the field", base.substr(0, 40)},
      {"bad signature", "NTLMSSX" + base.substr(7)},
      {"not a challenge", patched(8, 3)},
      {"target info offset overflows", patched(44, 0xffffffffu)},
      {"target info length past the end", patched(40, 0x00ff00ffu)},
      {"AV pair longer than the field", truncated_av.Build()},
      {"AV pair header cut", av_header_cut.Build()},
      {"timestamp of four bytes", short_timestamp.Build()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseChallenge(c.message).ok());
  }
}

TEST(Ntlm, ToleratesWhatRealServersSend) {
  // squid 5.7's ntlm_fake_auth: a 40-byte header, no target information, and a
  // target name field whose offset is garbage.
  const std::string squid_fake(
      "\x4e\x54\x4c\x4d\x53\x53\x50\x00\x02\x00\x00\x00\x09\x00\x09\x00\xae\xaa\xaa\xaa\x07\x82\x08\xa0"
      "\x04\xb8\xaf\x25\x00\x20\xad\x1b\x00\x00\x00\x00\x00\x00\x3a\x00WORKGROUP",
      49);
  auto c = ParseChallenge(squid_fake);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(Hex(c->server_challenge), "04b8af250020ad1b");
  EXPECT_TRUE(c->target_name.empty());
  EXPECT_TRUE(c->target_info.empty()) << "no target information flag, so none is read";
  EXPECT_TRUE(AuthenticateMessage(*c, "alice", "pw", "CORP", 1, Bytes8{}).ok());

  // A target name pointing past the end is ignored the same way.
  ChallengeSpec spec;
  spec.Av(2, Utf16Le("D")).Eol();
  std::string m = spec.Build();
  m[16] = static_cast<char>(0xf0);
  auto bad_name = ParseChallenge(m);
  ASSERT_TRUE(bad_name.ok()) << bad_name.error().text();
  EXPECT_EQ(bad_name->target_info, spec.target_info);
}

TEST(Ntlm, AuthenticateMessageCarriesResponsesAndNames) {
  ChallengeSpec spec;
  spec.Av(2, Utf16Le("Domain")).Eol();
  auto challenge = ParseChallenge(spec.Build());
  ASSERT_TRUE(challenge.ok());
  const Bytes8 client{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  auto msg = AuthenticateMessage(*challenge, "User", "Password", "Domain", 42, client);
  ASSERT_TRUE(msg.ok()) << msg.error().text();
  const auto want = ComputeV2Response(*challenge, "User", "Password", "Domain", 42, client);

  EXPECT_EQ(msg->substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(U32(*msg, 8), 3u);
  EXPECT_EQ(FieldOf(*msg, 12), want.lm_response);
  EXPECT_EQ(FieldOf(*msg, 20), want.nt_response);
  EXPECT_EQ(FieldOf(*msg, 28), Utf16Le("Domain"));
  EXPECT_EQ(FieldOf(*msg, 36), Utf16Le("User"));
  EXPECT_EQ(U16(*msg, 44), 0u);  // workstation
  EXPECT_EQ(U16(*msg, 52), 0u);  // no session key exchange
  const std::uint32_t flags = U32(*msg, 60);
  EXPECT_TRUE(flags & kNegotiateUnicode);
  EXPECT_FALSE(flags & kNegotiateOem);
  EXPECT_FALSE(flags & kNegotiateTargetInfo) << "only flags this client asked for are echoed";

  // The blob inside the NT response: header, time, client challenge, AV pairs.
  const std::string blob = want.nt_response.substr(16);
  EXPECT_EQ(Hex(blob.substr(0, 8)), "0101000000000000");
  EXPECT_EQ(blob.substr(8, 8), Timestamp(42));
  EXPECT_EQ(blob.substr(16, 8), std::string(8, '\xaa'));
  EXPECT_EQ(blob.substr(28, spec.target_info.size()), spec.target_info);

  // A server that did not choose Unicode gets the names as they are.
  ChallengeSpec oem = spec;
  oem.flags = kNegotiateOem | kNegotiateNtlm;
  auto oem_msg = AuthenticateMessage(*ParseChallenge(oem.Build()), "User", "Password", "Domain", 42, client);
  ASSERT_TRUE(oem_msg.ok());
  EXPECT_EQ(FieldOf(*oem_msg, 28), "Domain");
  EXPECT_EQ(FieldOf(*oem_msg, 36), "User");
  EXPECT_TRUE(U32(*oem_msg, 60) & kNegotiateOem);
  EXPECT_FALSE(U32(*oem_msg, 60) & kNegotiateUnicode);
}

TEST(Ntlm, ServerTimestampReplacesOursAndSilencesLmv2) {
  ChallengeSpec spec;
  spec.Av(7, Timestamp(1234567)).Eol();
  auto challenge = ParseChallenge(spec.Build());
  ASSERT_TRUE(challenge.ok());
  const Bytes8 client{1, 2, 3, 4, 5, 6, 7, 8};
  const auto r = ComputeV2Response(*challenge, "u", "p", "d", 999, client);
  EXPECT_EQ(r.nt_response.substr(16 + 8, 8), Timestamp(1234567));
  EXPECT_EQ(r.lm_response, std::string(24, '\0'));
}

TEST(Ntlm, TimestampEpoch) {
  EXPECT_EQ(TimestampFromUnixNanos(0), 116444736000000000ull);
  EXPECT_EQ(TimestampFromUnixNanos(1'000'000'000), 116444736010000000ull);
}

// ---- the same computation by python3-ntlm-auth --------------------------------

struct Reference {
  std::string ntowf, nt_response, lm_response;
};

Reference RunReference(const std::string& challenge, const std::string& user, const std::string& password,
                       const std::string& domain, const Bytes8& client, std::uint64_t timestamp) {
  std::ostringstream cmd;
  cmd << "OPENSSL_CONF='" NTLM_REFERENCE_DIR "/openssl-legacy.cnf' /usr/bin/python3 '" NTLM_REFERENCE_DIR
         "/ntlmv2_reference.py' "
      << Hex(challenge) << " '" << user << "' '" << password << "' '" << domain << "' " << Hex(client) << " "
      << timestamp << " 2>&1";
  FILE* p = ::popen(cmd.str().c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << "the NTLM reference (python3-ntlm-auth) failed:\n" << out;
  std::istringstream lines(out);
  Reference r;
  std::getline(lines, r.ntowf);
  std::getline(lines, r.nt_response);
  std::getline(lines, r.lm_response);
  return r;
}

TEST(NtlmReference, Ntlmv2ResponsesMatchPythonNtlmAuth) {
  struct Case {
    const char* name;
    ChallengeSpec spec;
    std::string user, password, domain;
    Bytes8 client;
  };
  ChallengeSpec plain;
  plain.Av(2, Utf16Le("Domain")).Av(1, Utf16Le("Server")).Eol();
  ChallengeSpec timed;
  timed.server_challenge = std::string("\xde\xad\xbe\xef\x00\x11\x22\x33", 8);
  timed.Av(2, Utf16Le("CORP")).Av(7, Timestamp(133'000'000'000'000'000ull)).Eol();
  const Case cases[] = {
      {"protocol example", plain, "User", "Password", "Domain", {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}},
      {"server timestamp, lower-case user, non-ASCII password", timed, "alice", "p\xc3\xa4ss w0rd", "CORP",
       {9, 8, 7, 6, 5, 4, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = c.spec.Build();
    auto challenge = ParseChallenge(message);
    ASSERT_TRUE(challenge.ok()) << challenge.error().text();
    const std::uint64_t ours = 0x01d0'1234'5678'9abcull;
    const auto r = ComputeV2Response(*challenge, c.user, c.password, c.domain, ours, c.client);
    // The reference is handed the time the response must carry: the server's when it sent one.
    const Reference ref = RunReference(message, c.user, c.password, c.domain, c.client,
                                       challenge->has_timestamp ? challenge->timestamp : ours);
    EXPECT_EQ(Hex(NtowfV2(c.user, c.password, c.domain)), ref.ntowf);
    EXPECT_EQ(Hex(r.nt_response), ref.nt_response);
    if (!challenge->has_timestamp) {
      EXPECT_EQ(Hex(r.lm_response), ref.lm_response);
    }
  }
}

}  // namespace
}  // namespace brindlow::net::proxy::ntlm
