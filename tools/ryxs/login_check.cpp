/*
 * Decides whether a login, work connection or ping is accepted, and which run ID a session gets.
 * All three checks share CheckKey; a login must first name its version, os and arch, and
 * afterwards also prove a capability when a capability key is set. An empty Error means accepted,
 * and the first failing rule supplies the text.
 */
#include "ryxs/login_check.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "base/hex.h"
#include "auth/auth_key.h"
#include "ryxs/capability.h"

namespace brindlow::ryxs {

bool PrivilegeKeyMatches(const std::string& token, std::int64_t timestamp, std::string_view key) {
  // The expected key is derived from the timestamp the client sent, so changing the timestamp
  // alone makes the key mismatch.
  const std::string want = auth::GetAuthKey(token, timestamp);
  // The length is public (always 32); only the contents are compared in constant time.
  if (key.size() != want.size()) return false;
  // Reads want.size() bytes from both buffers, which is why the lengths must already be equal.
  return CRYPTO_memcmp(want.data(), key.data(), want.size()) == 0;
}

namespace {

Error CheckTimestamp(std::int64_t ts, const AuthRules& rules, std::int64_t now) {
  if (rules.max_clock_skew.count() <= 0) return {};
  // A negative time stamp is refused before the difference is taken: now - INT64_MIN overflows.
  const bool negative = ts < 0;
  // Subtracts the smaller from the larger, so early and late count alike: with now 1000 and a
  // limit of 900, timestamps 100 and 1900 both pass, while 99 gives 901 and is refused.
  const std::int64_t skew = negative ? 0 : (ts > now ? ts - now : now - ts);
  if (negative || skew > rules.max_clock_skew.count()) {
    return Error::New("authorization failed: the timestamp is too far from the server's clock (at most " +
                      std::to_string(rules.max_clock_skew.count()) + " s allowed)");
  }
  return {};
}

Error CheckKey(std::string_view key, std::int64_t ts, const AuthRules& rules, std::int64_t now) {
  // The key goes first, so a caller without the token gets the same refusal whatever its
  // timestamp.
  if (!PrivilegeKeyMatches(rules.token, ts, key)) {
    return Error::New("authorization failed: the privilege key does not match the server's token");
  }
  return CheckTimestamp(ts, rules, now);
}

}  // namespace

Error CheckLogin(const msg::Login& login, const AuthRules& rules, std::int64_t now) {
  if (login.Version.empty()) return Error::New("login refused: the client version is missing");
  if (login.Os.empty() || login.Arch.empty()) return Error::New("login refused: the client os and arch are missing");
  if (auto err = CheckKey(login.PrivilegeKey, login.Timestamp, rules, now)) return err;
  if (!rules.capability_key.empty()) {
    auto claims = VerifyCapability(rules.capability_key, login.Credential, now);
    if (!claims) return claims.error();
    // A capability speaks for one account: it must not let a client log in as another
    // user and take that user's proxy names and domains.
    if (claims->account != login.User) return Error::New(std::string(kCapabilityInvalid));
  }
  return {};
}

bool ValidRunID(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > 64) return false;
  for (char c : run_id) {
    // Spelled-out ASCII ranges do not depend on the locale, unlike isalnum.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string NewRunID() { return RandomHex(16); }

std::string ChooseRunID(const std::string& requested, std::string_view user,
                        std::optional<std::string_view> holder) {
  // If "ann" holds "abc", "ann" gets "abc" again and "bob" gets a new ID.
  if (!ValidRunID(requested) || (holder && *holder != user)) return NewRunID();
  return requested;
}

Error CheckWorkConnKey(const msg::NewWorkConn& m, const AuthRules& rules, std::int64_t now) {
  if (!rules.check_work_conn) return {};
  return CheckKey(m.PrivilegeKey, m.Timestamp, rules, now);
}

Error CheckPingKey(const msg::Ping& m, const AuthRules& rules, std::int64_t now) {
  if (!rules.check_ping) return {};
  return CheckKey(m.PrivilegeKey, m.Timestamp, rules, now);
}

}  // namespace brindlow::ryxs
