/*
 * Turns one sign-in body into one HTTP status and a JSON envelope. Handle refuses malformed or
 * oversized input before it charges the limiter, then awaits the password check, and only after a
 * match does Snapshot build the configuration and mint a capability. Requests can interleave while
 * a check is pending, and they share the accounts pointer and the limiter, so a request takes its
 * own reference to the accounts before it suspends. The version strings are digests of the
 * content, so unchanged input gives unchanged versions.
 */
#include "config_service.h"

#include <openssl/evp.h>

#include "base/hex.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "bootstrap/config.h"
#include "password_hash.h"
#include "ryxs/capability.h"

namespace brindlow::platform {

namespace {

// In bytes. It lies well above the 64 characters a valid account name may have, and it is checked
// before the name reaches the limiter.
constexpr std::size_t kMaxUsernameSize = 256;

// The refusal goes out as HTTP 200, so a client must read the envelope's code to tell it from a
// success.
ServiceReply Refuse(std::string_view code, std::string_view message) { return {200, Envelope(code, message)}; }

// 429, which the client retries later with its tunnels kept: a limit is no verdict
// on the password, and a refusal the client took as final would let anyone who
// knows an account name end its owner's run.
ServiceReply Limited(std::int64_t wait) {
  return {429,
          Envelope(kCodeRateLimited, "too many failed sign-ins; try again in " + std::to_string(wait) + " seconds"),
          wait};
}

ServiceReply BadRequest(std::string_view message) { return {400, Envelope(kCodeBadRequest, message)}; }

// Cuts off the fraction of a second: 1000.9 s becomes 1000.
std::int64_t UnixSeconds(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct Request {
  std::string version;
  std::string username;
  std::string password;
};

// Checks shape only, and gives the same error for each problem. Empty values and unsupported
// versions are left to Handle.
Result<Request> ParseRequest(std::string_view body) {
  const Error bad = Error::New("request body must be a JSON object with \"version\" and \"credential\"");
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return bad;
  Request r;
  // An absent version stays empty, which Handle accepts like "v1"; a null version is refused
  // because it is not a string.
  auto version = v->find("version");
  if (version != v->end()) {
    if (!version->is_string()) return bad;
    r.version = version->get<std::string>();
  }
  auto cred = v->find("credential");
  if (cred == v->end() || !cred->is_object()) return bad;
  // A missing or null field leaves its string empty, so Handle answers that it is required. A
  // value of another type, such as a number, fails the parse.
  for (auto [key, target] : {std::pair{"username", &r.username}, std::pair{"password", &r.password}}) {
    auto f = cred->find(key);
    if (f == cred->end() || f->is_null()) continue;
    if (!f->is_string()) return bad;
    *target = f->get<std::string>();
  }
  return r;
}

}  // namespace

std::string Envelope(std::string_view code, std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  return out;
}

// The account list starts empty, so until SetAccounts is called a sign-in that reaches the
// password check ends as an unknown account. The limiter is built from opts_ and not from opts,
// which has been moved from by then.
ConfigService::ConfigService(ServiceOptions opts)
    : opts_(std::move(opts)),
      accounts_(std::make_shared<Accounts>()),
      limiter_(opts_.limits, *opts_.clock) {
  auto dummy = HashPassword("no account has this password", kDefaultPasswordIterations);
  if (dummy) dummy_hash_ = *dummy;
}

// Both arguments are taken by value because they must live in the coroutine's frame across the
// co_await.
Awaitable<ServiceReply> ConfigService::Handle(std::string body, std::string remote_ip) {
  auto req = ParseRequest(body);
  if (!req) co_return BadRequest(req.error().text());
  const std::string version(TrimSpace(req->version));
  if (!version.empty() && version != "v1") {
    co_return Refuse(kCodeVersionUnsupported, "this service speaks api version v1 only");
  }
  // Trimming serves this test alone. The name and the password are used as sent, so " bob" is
  // looked up with its blank.
  if (TrimSpace(req->username).empty() || TrimSpace(req->password).empty()) {
    co_return BadRequest("account and password are required");
  }
  if (req->username.size() > kMaxUsernameSize || req->password.size() > kMaxPasswordSize) {
    co_return BadRequest("account or password is too long");
  }
  // Charged before the slow check and taken back on success: attempts that run at
  // the same time count against the limit too, so parallel guessing gains nothing.
  if (const std::int64_t wait = limiter_.Admit(req->username, remote_ip); wait > 0) {
    log::Warnf("sign-in from %s refused: too many failed sign-ins", remote_ip);
    co_return Limited(wait);
  }
  auto accounts = accounts_;  // this request's view, whatever a reload does meanwhile
  // The pointer leads into the list held by the local shared_ptr, which therefore has to live
  // until Snapshot has returned.
  const Account* account = accounts->Find(req->username);
  const std::string stored = account != nullptr ? account->password_hash : dummy_hash_;
  auto check = opts_.check_password(req->password, stored);
  const bool matched = co_await std::move(check);
  // A match against the dummy hash must still be refused, and the account is dereferenced further
  // down.
  if (account == nullptr || !matched) {
    // The name is only logged when it is an account: a user who typed the password
    // into the account field must not find it in the log.
    log::Warnf("sign-in from %s refused: %s", remote_ip,
               account != nullptr ? "wrong password for account " + account->name : std::string("unknown account"));
    co_return Refuse(kCodeAuthFailed, "account or password is incorrect");
  }
  // The charge is returned before Snapshot runs, so a right password does not count as a failure
  // even when the account has no tunnels.
  limiter_.Matched(req->username, remote_ip);
  co_return Snapshot(*account, remote_ip);
}

// All or nothing: one node that is not running, or whose text cannot be composed, ends the reply
// before a capability is minted.
ServiceReply ConfigService::Snapshot(const Account& account, const std::string& remote_ip) {
  if (account.nodes.empty() || account.Tunnels() == 0) {
    log::Infof("account %s signed in but has no tunnels", account.name);
    return Refuse(kCodeNoTunnels, "this account has no tunnels");
  }
  bootstrap::Config cfg;
  std::string tunnels_digest_input;
  for (const auto& n : account.nodes) {
    const NodeAccess* access = nullptr;
    for (const auto& a : opts_.nodes) {
      if (a.name == n.node) access = &a;
    }
    if (access == nullptr) {
      log::Warnf("account %s names node %s, which does not run here", account.name, n.node);
      return Refuse(kCodeServerNotFound, "node " + n.node + " of this account is not running");
    }
    auto text = ComposeNodeText(n.config, *access, account.name);
    if (!text) {
      log::Errorf("account %s: node %s: %v", account.name, n.node, text.error());
      return {500, Envelope("RYXC_CONFIG_INTERNAL", "the configuration could not be built")};
    }
    bootstrap::Config child;
    // The digest is taken before the text is moved into Content. The version is "n" and the first
    // 16 hex digits of it.
    child.SHA256 = Sha256Hex(*text);
    child.Version = "n" + child.SHA256.substr(0, 16);
    child.Content = std::move(*text);
    // Uses the account's own text, not the composed one, so a change in the keys the platform
    // fills in leaves TunnelVersion alone. The NUL after each field keeps "ab" + "c" apart from
    // "a" + "bc".
    tunnels_digest_input += n.node + '\0' + n.config + '\0';
    cfg.Configs.push_back(std::move(child));
  }
  cfg.TunnelVersion = "t" + Sha256Hex(tunnels_digest_input).substr(0, 16);
  cfg.RefreshIntervalSeconds = account.refresh_interval_seconds;
  if (account.announce_endpoint == kAnnounceAlt) {
    // Without a second listener the endpoint stays unset and the sign-in still succeeds.
    if (opts_.alt_endpoint.empty()) {
      log::Warnf("account %s announces the second endpoint, but no second listener runs (--alt-listen)",
                 account.name);
    } else {
      cfg.BootstrapEndpoint = opts_.alt_endpoint;
    }
  } else {
    cfg.BootstrapEndpoint = account.announce_endpoint;
  }
  // Covers what the client would act on. The capability and its expiry stay out: they change with
  // each sign-in and would make every snapshot look new.
  std::string key_input = cfg.TunnelVersion + '\0' + cfg.BootstrapEndpoint + '\0' +
                          std::to_string(cfg.RefreshIntervalSeconds.value_or(0));
  for (const auto& c : cfg.Configs) key_input += '\0' + c.SHA256;
  cfg.Version = "r" + Sha256Hex(key_input).substr(0, 16);
  const std::int64_t expires = UnixSeconds(opts_.clock->Now()) + opts_.capability_ttl.count();
  cfg.RuntimeCapability = ryxs::MintCapability(opts_.capability_key, account.name, expires);
  cfg.RuntimeCapabilityExpiresAt = expires;
  limiter_.CapabilityIssued(account.name, remote_ip, opts_.clock->Now() + opts_.capability_ttl);

  log::Infof("account %s signed in: snapshot %s, %d node(s), %d tunnel(s)", account.name, cfg.Version,
             static_cast<int>(cfg.Configs.size()), account.Tunnels());
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("code");
  w.String("OK");
  w.Key("message");
  w.String("ok");
  w.Key("data");
  // Already encoded JSON; String would turn it into a quoted text.
  w.RawValue(bootstrap::EncodeConfigJSON(cfg));
  w.EndObject();
  return {200, std::move(out)};
}

}  // namespace brindlow::platform
