// The platform's parts without processes: password hashes, the accounts file, the
// node texts, the failure limiter, the certificates and the service's refusals.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>

#include "accounts.h"
#include "base/event.h"
#include "config/service_config.h"
#include "config_service.h"
#include "failure_limiter.h"
#include "node_text.h"
#include "password_hash.h"
#include "pki.h"
#include "sign_in_limiter.h"
#include "support/run.h"

namespace brindlow::platform {
namespace {

using namespace std::chrono_literals;

// Low iteration counts keep the tests quick; the stored form carries the count.
constexpr int kFastIterations = 1000;

TEST(PasswordHash, MatchesOnlyItsOwnPassword) {
  auto h = HashPassword("correct horse", kFastIterations);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_TRUE(h->starts_with("pbkdf2-sha256$1000$"));
  EXPECT_EQ(h->find("correct horse"), std::string::npos);
  EXPECT_TRUE(CheckPasswordHash(*h).ok());
  EXPECT_TRUE(VerifyPassword("correct horse", *h));
  // One character short and one space too many: neither a prefix match nor trimming may let a
  // password through.
  EXPECT_FALSE(VerifyPassword("correct hors", *h));
  EXPECT_FALSE(VerifyPassword("correct horse ", *h));
  EXPECT_FALSE(VerifyPassword("", *h));
  auto again = HashPassword("correct horse", kFastIterations);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *h) << "every hash has its own salt";
  // The refused sizes are the two just outside the range: zero bytes, and one byte over
  // kMaxPasswordSize.
  EXPECT_FALSE(HashPassword("", kFastIterations).ok());
  EXPECT_FALSE(HashPassword(std::string(kMaxPasswordSize + 1, 'x'), kFastIterations).ok());
}

TEST(PasswordHash, MalformedStoredFormsNeverMatch) {
  auto good = HashPassword("pw", kFastIterations);
  ASSERT_TRUE(good.ok());
  // "pbkdf2-sha256" is 13 characters, so its '$' is at index 13 and a search from 14 finds the
  // next one, at 18 after "1000". The piece keeps its leading '$', so a case can put another
  // scheme and count straight in front of it.
  const std::string salt_and_digest = good->substr(good->find('$', 14));  // "$<salt>$<digest>"
  // Most cases spoil one part of a real hash of "pw" and keep the rest, so a parser that skips
  // over the bad part could still reach a matching digest.
  const std::vector<std::string> bad = {
      "",
      "pw",
      "sha1$1000" + salt_and_digest,
      "pbkdf2-sha256$10" + salt_and_digest,          // too few iterations to be a real hash
      "pbkdf2-sha256$x1000" + salt_and_digest,
      "pbkdf2-sha256$1000$!!!!$" + good->substr(good->rfind('$') + 1),
      good->substr(0, good->rfind('$')) + "$AAAA",    // digest of 3 bytes
      *good + "$extra",
  };
  for (const auto& stored : bad) {
    EXPECT_FALSE(CheckPasswordHash(stored).ok()) << stored;
    EXPECT_FALSE(VerifyPassword("pw", stored)) << stored;
  }
}

// An accounts file with the given account sections after a valid first account.
std::string HashOf(const std::string& pw) { return *HashPassword(pw, kFastIterations); }

// Holds exactly one tunnel, which the tunnel counts below rely on, and ends with a newline so that
// more TOML or the closing ''' can follow directly.
constexpr const char* kTcpText = R"(user = "demo"

[[proxies]]
name = "web"
type = "tcp"
localIP = "127.0.0.1"
localPort = 8080
remotePort = 0
)";

// A node entry with one http tunnel whose domains `domains` gives.
std::string HttpNode(const std::string& domains) {
  // The header attaches to the last [[accounts]] section before it, so this text must come after
  // an account. Inside ''' TOML reads quotes and backslashes as they are, so the node text needs
  // no second escaping, but `domains` must not itself contain '''.
  return "[[accounts.nodes]]\nconfig = '''\nuser = \"demo\"\n\n[[proxies]]\nname = \"page\"\ntype = \"http\"\n"
         "localPort = 8080\n" + domains + "\n'''\n";
}

// Covers the account's own domain, a wildcard under it, a name in other letter case and the
// subdomain form. Each node entry holds one http tunnel, hence the two counted.
TEST(AccountsFile, AnAccountsTunnelsMayUseItsOwnDomains) {
  const std::string text =
      "[[accounts]]\nname = \"demo\"\npasswordHash = \"" + HashOf("a") + "\"\n" +
      HttpNode("customDomains = [\"demo.localhost\", \"*.demo.localhost\", \"Shop.Demo.localhost\"]") +
      HttpNode("subdomain = \"demo\"");
  auto accounts = ParseAccounts(text);
  ASSERT_TRUE(accounts.ok()) << accounts.error().text();
  EXPECT_EQ(accounts->Find("demo")->Tunnels(), 2);
}

TEST(AccountsFile, ReadsAccountsNodesAndSettings) {
  // Keys such as refreshIntervalSeconds must stand before the first [[accounts.nodes]] header, or
  // TOML would make them part of the node. The first node holds one tunnel and the second two,
  // kTcpText plus "b", which gives the total of 3.
  const std::string text = "[[accounts]]\nname = \"demo\"\npasswordHash = \"" + HashOf("a") +
                           "\"\nrefreshIntervalSeconds = 7\nannounceEndpoint = \"alt\"\n"
                           "[[accounts.nodes]]\nnode = \"node2\"\nconfig = '''\n" + kTcpText + "'''\n"
                           "[[accounts.nodes]]\nconfig = '''\n" + kTcpText + "[[proxies]]\nname = \"b\"\ntype = \"tcp\"\nlocalPort = 1\n'''\n"
                           "[[accounts]]\nname = \"ops@team.example\"\npasswordHash = \"" + HashOf("b") + "\"\n";
  auto accounts = ParseAccounts(text);
  ASSERT_TRUE(accounts.ok()) << accounts.error().text();
  ASSERT_EQ(accounts->list.size(), 2u);
  // The pointer leads to an account held by `accounts`, so it is good only while that lives. An
  // unknown name gives null, as the last check shows.
  const Account* demo = accounts->Find("demo");
  ASSERT_NE(demo, nullptr);
  EXPECT_EQ(demo->refresh_interval_seconds, 7);
  EXPECT_EQ(demo->announce_endpoint, "alt");
  ASSERT_EQ(demo->nodes.size(), 2u);
  EXPECT_EQ(demo->nodes[0].node, "node2");
  EXPECT_EQ(demo->nodes[1].node, "node1") << "a node entry without a name runs on node1";
  EXPECT_EQ(demo->nodes[0].tunnels, 1);
  EXPECT_EQ(demo->Tunnels(), 3);
  const Account* ops = accounts->Find("ops@team.example");
  ASSERT_NE(ops, nullptr);
  EXPECT_TRUE(ops->nodes.empty());
  EXPECT_EQ(ops->Tunnels(), 0);
  EXPECT_EQ(accounts->Find("nobody"), nullptr);
}

TEST(AccountsFile, ABadFileIsRefusedWithTheReason) {
  const std::string hash = HashOf("a");
  // Gives a valid account and appends `extra`, so plain keys land in the account itself and a
  // table header in `extra` opens a node under it. Whatever is refused then comes from `extra`
  // alone.
  auto account = [&](const std::string& extra) {
    return "[[accounts]]\nname = \"demo\"\npasswordHash = \"" + hash + "\"\n" + extra;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string want_part;
  };
  // Nodes are numbered from 1 in the messages, and a tunnel is named by user and proxy joined with
  // a dot, as in demo.page. Under that naming, tunnel "ops.x" of demo and tunnel "x" of demo.ops
  // would both be demo.ops.x, a clash that the last case rules out by refusing the account name.
  // The subdomain case shows "other" being judged as the full name other.localhost.
  const std::vector<Case> cases = {
      {"not TOML", "[[accounts]\nname=", "accounts file is not valid TOML"},
      {"unknown top-level key", "users = []\n", "unknown key \"users\""},
      {"unknown account key", account("password = \"plain\"\n"), "unknown key \"password\""},
      {"clear password instead of hash",
       "[[accounts]]\nname = \"demo\"\npasswordHash = \"hunter2\"\n", "passwordHash: password hash must read"},
      {"bad name", "[[accounts]]\nname = \"a b\"\npasswordHash = \"" + hash + "\"\n", "name must be"},
      {"twice", account("") + account(""), "account demo: is listed twice"},
      {"interval out of range", account("refreshIntervalSeconds = 0\n"), "refreshIntervalSeconds must be"},
      {"announce over http", account("announceEndpoint = \"http://127.0.0.1/x\"\n"), "announceEndpoint must be"},
      {"node config not TOML", account("[[accounts.nodes]]\nconfig = '''{\"serverPort\": 1}'''\n"),
       "account demo node 1: config is not valid TOML"},
      {"node config that ryxc refuses",
       account("[[accounts.nodes]]\nconfig = '''\n[[proxies]]\nname = \"x\"\ntype = \"warp\"\n'''\n"),
       "account demo node 1: "},
      {"unknown node key", account("[[accounts.nodes]]\nserver = \"x\"\n"), "unknown key \"server\""},
      {"node config a number", account("[[accounts.nodes]]\nconfig = 5\n"), "account demo node 1: config must be text"},
      {"name a number", "[[accounts]]\nname = 7\npasswordHash = \"" + hash + "\"\n", "name must be text"},
      {"a domain of another account", account(HttpNode("customDomains = [\"demo.localhost\", \"other.localhost\"]")),
       "account demo node 1: proxy demo.page: domain [other.localhost] refused: user [demo] may use only "
       "demo.localhost and the domains under it"},
      {"a subdomain of another account", account(HttpNode("subdomain = \"other\"")),
       "account demo node 1: proxy demo.page: domain [other.localhost] refused"},
      {"a name that is another's and a dot",
       account("") + "[[accounts]]\nname = \"demo.ops\"\npasswordHash = \"" + hash + "\"\n",
       "account demo.ops: its name begins with the name of account demo and a dot"},
  };
  for (const auto& c : cases) {
    auto got = ParseAccounts(c.text);
    // An ASSERT, because error() is read on the next line and there is an error only when parsing
    // failed.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().text().find(c.want_part), std::string::npos) << c.name << ": " << got.error().text();
  }
}

// Formats accounts and parses the result again, so the writer is held to what the reader accepts
// and not to one fixed layout.
TEST(AccountsFile, WrittenFormReadsBackToTheSameTexts) {
  Accounts in;
  // A text with quotes, a backslash and the TOML multi-line delimiter itself.
  const std::string tricky = std::string(kTcpText) + "# it's ''' here and \\ there \"quoted\"\n";
  // The zeros stand in the tunnel count field, which this test does not compare; only names and
  // texts have to come back.
  in.list.push_back(Account{"demo", HashOf("a"), 12, "https://127.0.0.1:9/api/v1/ryxc/config",
                            {NodeText{"node1", tricky, 0}, NodeText{"node3", kTcpText, 0}}});
  // An absent interval must come back absent. Written as 0 it would be refused, since the reader
  // takes 0 as out of range.
  in.list.push_back(Account{"empty", HashOf("b"), std::nullopt, "", {}});
  auto back = ParseAccounts(FormatAccounts(in));
  ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << FormatAccounts(in);
  ASSERT_EQ(back->list.size(), 2u);
  const Account& a = back->list[0];
  EXPECT_EQ(a.name, "demo");
  EXPECT_EQ(a.password_hash, in.list[0].password_hash);
  EXPECT_EQ(a.refresh_interval_seconds, 12);
  EXPECT_EQ(a.announce_endpoint, in.list[0].announce_endpoint);
  ASSERT_EQ(a.nodes.size(), 2u);
  EXPECT_EQ(a.nodes[0].config, tricky);
  EXPECT_EQ(a.nodes[1].node, "node3");
  EXPECT_FALSE(back->list[1].refresh_interval_seconds.has_value());
}

TEST(NodeText, PlatformKeysReplaceWhatTheAccountWrote) {
  // The account's text sets the user, address, port and auth, which the platform must override,
  // next to keys that must survive: poolCount, the TLS server name and a note with awkward quotes.
  // Both kinds share the [transport] tables, so replacing a whole table would lose the account's
  // part.
  const std::string text = std::string("user = \"mallory\"\nserverAddr = \"10.9.9.9\"\nserverPort = 1\n") +
                           "[auth]\nmethod = \"oidc\"\ntoken = \"mine\"\n"
                           "[transport]\npoolCount = 2\n[transport.tls]\nserverName = \"127.0.0.1\"\n" +
                           "[metadatas]\nnote = \"it's '''quoted''' here\"\n" +
                           "[[proxies]]\nname = \"web\"\ntype = \"tcp\"\nlocalPort = 8080\n";
  NodeAccess access{"node1", "127.0.0.1", 40001, 0, "node-token", "/state/ca.crt"};
  auto composed = ComposeNodeText(text, access, "demo");
  ASSERT_TRUE(composed.ok()) << composed.error().text();
  // The composed text goes through the client config parser, so the checks are on what a client
  // would load and not on how the text is laid out.
  auto parsed = config::parseClientContent(*composed);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text() << "\n" << *composed;
  EXPECT_EQ(parsed->cfg.User, "demo") << "the account's name, whatever its text says";
  EXPECT_EQ(parsed->cfg.ServerAddr, "127.0.0.1");
  EXPECT_EQ(parsed->cfg.ServerPort, 40001);
  EXPECT_EQ(parsed->cfg.Auth.Method, "token");
  EXPECT_EQ(parsed->cfg.Auth.Token, "node-token");
  EXPECT_EQ(parsed->cfg.Transport.TLS.TrustedCaFile, "/state/ca.crt");
  EXPECT_EQ(parsed->cfg.Transport.TLS.ServerName, "127.0.0.1") << "the account's other keys stay";
  EXPECT_EQ(parsed->cfg.Transport.PoolCount, 2);
  EXPECT_EQ(parsed->cfg.Metadatas["note"], "it's '''quoted''' here");
  ASSERT_EQ(parsed->proxyCfgs.size(), 1u);

  auto again = ComposeNodeText(text, access, "demo");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *composed) << "the same input gives the same text (and digest)";
  // Here auth and transport are plain values where the platform has to put keys of its own, so
  // composing fails and does not quietly replace what the account wrote.
  EXPECT_FALSE(ComposeNodeText("auth = \"x\"\n", access, "demo").ok());
  EXPECT_FALSE(ComposeNodeText("transport = 3\n", access, "demo").ok());
}

TEST(FailureLimiter, BlocksAfterTooManyFailuresUntilTheWindowEnds) {
  FakeClock clock(std::chrono::system_clock::from_time_t(1700000000));
  // The limits read: 3 failures, a 60 s window, at most 100 keys kept.
  FailureLimiter limiter({3, 60s, 100}, clock);
  // Failures fall at 0, 1 and 2 s, and the clock then stands at 3 s, so 60 - 3 = 57 s are left.
  // Moving on 56 s gives 59 s with 1 s left, and at exactly 60 s the block is over. BlockedFor is
  // asked before each failure, to show that two failures do not block yet.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.BlockedFor("a"), 0) << "failure " << i;
    limiter.Fail("a");
    clock.Advance(1s);
  }
  EXPECT_EQ(limiter.BlockedFor("a"), 57) << "the window runs from the first failure";
  EXPECT_EQ(limiter.BlockedFor("b"), 0) << "other keys are not affected";
  clock.Advance(56s);
  EXPECT_EQ(limiter.BlockedFor("a"), 1);
  clock.Advance(1s);
  EXPECT_EQ(limiter.BlockedFor("a"), 0);
  limiter.Fail("a");
  EXPECT_EQ(limiter.BlockedFor("a"), 0) << "a new window starts counting from one";

  // Four failures in all would pass the limit of 3; with the Reset between them only two count.
  limiter.Fail("c");
  limiter.Fail("c");
  limiter.Reset("c");
  limiter.Fail("c");
  limiter.Fail("c");
  EXPECT_EQ(limiter.BlockedFor("c"), 0) << "a success forgets earlier failures";
}

TEST(FailureLimiter, MemoryStaysBounded) {
  FakeClock clock(std::chrono::system_clock::from_time_t(1700000000));
  // A thousand keys 1 ms apart take one second, far inside the 60 s window, so no entry runs out
  // and the bound of 8 holds only by evicting entries still in use.
  FailureLimiter limiter({2, 60s, 8}, clock);
  for (int i = 0; i < 1000; ++i) {
    limiter.Fail("key" + std::to_string(i));
    clock.Advance(1ms);
    ASSERT_LE(limiter.size(), 8u);
  }
  // The newest keys are the ones kept.
  limiter.Fail("key999");
  // The limit is 2, so this key is blocked only if its failure from the loop was still stored. Had
  // it been evicted, the count would stand at one.
  EXPECT_GT(limiter.BlockedFor("key999"), 0);
}

TEST(FailureLimiter, MakingRoomNeverWipesABlockedCount) {
  FakeClock clock(std::chrono::system_clock::from_time_t(1700000000));
  // With room for 8 keys, "victim" is at the limit of 3 and "near" one short of it, which leaves
  // six places for 200 flood keys. The flood lasts 2 s, so nothing leaves the table by age.
  FailureLimiter limiter({3, 60s, 8}, clock);
  for (int i = 0; i < 3; ++i) limiter.Fail("victim");
  ASSERT_GT(limiter.BlockedFor("victim"), 0);
  limiter.Fail("near");
  limiter.Fail("near");
  // A flood of new keys, each failing once, while the blocked one is the oldest.
  for (int i = 0; i < 200; ++i) {
    clock.Advance(10ms);
    limiter.Fail("flood" + std::to_string(i));
    ASSERT_LE(limiter.size(), 8u);
  }
  EXPECT_GT(limiter.BlockedFor("victim"), 0) << "the flood evicted a blocked count";
  // This third failure blocks "near" only if its earlier two outlived the flood; evicted, it would
  // start again from one.
  limiter.Fail("near");
  EXPECT_GT(limiter.BlockedFor("near"), 0) << "keys with more failures outlast keys that failed once";
  clock.Advance(60s);
  EXPECT_EQ(limiter.BlockedFor("victim"), 0) << "a blocked count still ends with its window";
}

TEST(FailureLimiter, KeysPastAFullTableOfBlockedKeysAreLimitedTogether) {
  FakeClock clock(std::chrono::system_clock::from_time_t(1700000000));
  // Four keys with two failures each fill the table with blocked entries, so there is none that
  // may be evicted for a newcomer.
  FailureLimiter limiter({2, 60s, 4}, clock);
  for (int k = 0; k < 4; ++k) {
    limiter.Fail("blocked" + std::to_string(k));
    limiter.Fail("blocked" + std::to_string(k));
  }
  // "late1" finds no place and goes into the shared count, which stands at 1 and blocks nobody.
  // The failure of "late2" brings it to 2, the limit, and from then on every key outside the table
  // is held back, even "late3", which never failed.
  limiter.Fail("late1");
  EXPECT_EQ(limiter.BlockedFor("late1"), 0);
  limiter.Fail("late2");
  EXPECT_GT(limiter.BlockedFor("late1"), 0) << "untracked keys share one count rather than none";
  EXPECT_GT(limiter.BlockedFor("late3"), 0);
  EXPECT_LE(limiter.size(), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_GT(limiter.BlockedFor("blocked" + std::to_string(k)), 0) << k;
  clock.Advance(60s);
  EXPECT_EQ(limiter.BlockedFor("late3"), 0);
}

// A sign-in story told to the limiter, one step after another.
struct LimiterStep {
  // Wrong, right and let-in steps all need Admit to return 0 and differ in what follows: nothing,
  // Matched, or Matched and then CapabilityIssued. A limited step needs a wait above 0 and makes
  // no further call.
  enum Kind {
    kWrong,    // let in, and the password was wrong
    kRight,    // let in, the password was right, and a capability was handed out
    kLetIn,    // let in with the right password, but no capability handed out
    kLimited,  // held back
    kWait,
  } kind;
  std::string account;
  std::string from;
  // How often the step's attempt is repeated; a wait step ignores it and uses only `wait`.
  int times = 1;
  std::chrono::seconds wait{0};
};

// These helpers take the source first, because most steps keep the account "alice", while the
// struct has the account first. They fill the struct by position, so a change to the order of its
// fields must be followed here.
LimiterStep Wrong(std::string from, int times = 1, std::string account = "alice") {
  return {LimiterStep::kWrong, std::move(account), std::move(from), times};
}
LimiterStep Right(std::string from, std::string account = "alice") {
  return {LimiterStep::kRight, std::move(account), std::move(from)};
}
LimiterStep LetIn(std::string from, std::string account = "alice") {
  return {LimiterStep::kLetIn, std::move(account), std::move(from)};
}
LimiterStep Limited(std::string from, std::string account = "alice") {
  return {LimiterStep::kLimited, std::move(account), std::move(from)};
}
LimiterStep Wait(std::chrono::seconds d) { return {LimiterStep::kWait, "", "", 1, d}; }

// Runs each story against a fresh limiter and a clock that moves only at wait steps, so attempts
// between two waits happen at the same instant.
TEST(SignInLimiter, CountsPerAccountAndSourceWithCeilingsThatSlowCapabilityHolders) {
  // 3 per account and source, 6 per account, 5 per source, within a minute; a holder
  // past a ceiling gets one attempt per 10 s; capabilities last two minutes.
  SignInLimits limits;
  // With failures at 0 s and twice at 30 s, the pair is still held back at 59 s and free at 60 s,
  // since the window runs from the first. Two wrong, one right and one wrong make 3 failures and
  // block: the right one does not count, but does not clear the others either.
  limits.per_account_and_source = {3, 60s, 1000};
  // Three failures from each of two sources make 6, so a third source that never failed is held
  // back for alice, yet let in for bob.
  limits.per_account = {6, 60s, 1000};
  // One failure on each of five accounts reaches 5 for the source while every account and source
  // pair stays at 1, so only this ceiling can be what stops "a6". From another source the same
  // account is let in.
  limits.per_source = {5, 60s, 1000};
  // A holder let in at 0 s is held back at 0 and 9 s and let in again at 10 s. So a right password
  // does not give the turn back, and an attempt that was held back does not push the next turn
  // further away.
  limits.holder_turn = 10s;
  // The story of the capability that ran out waits exactly this long, so at the very moment of
  // expiry it must already count for nothing.
  constexpr auto kCapabilityTtl = 120s;
  const std::string a = "192.0.2.1", b = "192.0.2.2", c = "192.0.2.3", owner = "198.51.100.7";
  struct Case {
    const char* name;
    std::vector<LimiterStep> steps;
  };
  // The first three IPv6 addresses share the 64 bits 2001:db8:1:2 and add up to 3, which holds
  // back a fourth under the same prefix, while 2001:db8:1:3 counts apart. A ::ffff: address must
  // likewise share the count of the plain IPv4 one, or each written form would get attempts of its
  // own.
  const std::vector<Case> cases = {
      {"failures from one source hold back that source for that account only",
       {Wrong(a, 3), Limited(a), LetIn(b), LetIn(a, "bob")}},
      {"a block ends when the window since the first failure has passed",
       {Wrong(a), Wait(30s), Wrong(a, 2), Wait(29s), Limited(a), Wait(1s), LetIn(a)}},
      {"a right password takes back its own charge, not earlier failures",
       {Wrong(a, 2), Right(a), Wrong(a), Limited(a)}},
      {"guesses spread over sources reach the account's ceiling",
       {Wrong(a, 3), Wrong(b, 3), Limited(c), LetIn(c, "bob")}},
      {"guesses spread over accounts reach the source's ceiling",
       {Wrong(a, 1, "a1"), Wrong(a, 1, "a2"), Wrong(a, 1, "a3"), Wrong(a, 1, "a4"), Wrong(a, 1, "a5"),
        Limited(a, "a6"), LetIn(b, "a6")}},
      {"past the account's ceiling a capability holder is slowed, not locked out",
       {Right(owner), Wrong(a, 3), Wrong(b, 3), Limited(c), LetIn(owner), Limited(owner), Wait(9s), Limited(owner),
        Wait(1s), LetIn(owner), Limited(owner)}},
      {"past the source's ceiling too",
       {Right(a), Wrong(a, 1, "a1"), Wrong(a, 1, "a2"), Wrong(a, 1, "a3"), Wrong(a, 1, "a4"), Wrong(a, 1, "a5"),
        Limited(a, "a6"), LetIn(a), Limited(a)}},
      {"a capability that ran out no longer counts",
       {Right(owner), Wait(kCapabilityTtl), Wrong(a, 3), Wrong(b, 3), Limited(owner)}},
      {"a capability for one account does not help another", {Right(owner, "bob"), Wrong(a, 3), Wrong(b, 3),
                                                              Limited(owner)}},
      {"a holder's own failures block it like anyone", {Right(owner), Wrong(owner, 3), Limited(owner)}},
      {"the addresses of one IPv6 /64 are one source",
       {Wrong("2001:db8:1:2::1"), Wrong("2001:db8:1:2::2"), Wrong("2001:db8:1:2:ffff::3"),
        Limited("2001:db8:1:2:abcd::9"), LetIn("2001:db8:1:3::1")}},
      {"an IPv4 address written as IPv6 is the same source", {Wrong(a, 3), Limited("::ffff:" + a)}},
  };
  for (const auto& c : cases) {
    // A new clock and limiter for each case, so no count, turn or capability carries over.
    FakeClock clock(std::chrono::system_clock::from_time_t(1700000000));
    SignInLimiter limiter(limits, clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const LimiterStep& s = c.steps[i];
      const std::string where = std::string(c.name) + ", step " + std::to_string(i + 1);
      if (s.kind == LimiterStep::kWait) {
        clock.Advance(s.wait);
        continue;
      }
      for (int t = 0; t < s.times; ++t) {
        // Admit returns 0 to let the attempt in and otherwise a wait. It also charges the attempt,
        // which is why a wrong password needs no further call below.
        const std::int64_t wait = limiter.Admit(s.account, s.from);
        if (s.kind == LimiterStep::kLimited) {
          EXPECT_GT(wait, 0) << where << ": let in";
          continue;
        }
        EXPECT_EQ(wait, 0) << where << ": held back";
        if (s.kind == LimiterStep::kWrong) continue;
        // Takes back the charge made by Admit. It must come after an admitted attempt with the
        // right password, or good sign-ins would use up the limit.
        limiter.Matched(s.account, s.from);
        if (s.kind == LimiterStep::kRight) limiter.CapabilityIssued(s.account, s.from, clock.Now() + kCapabilityTtl);
      }
    }
  }
}

TEST(Certificates, ServerCertificateChainsToTheCAForLoopbackNames) {
  auto ca = GenerateCA("test CA");
  ASSERT_TRUE(ca.ok()) << ca.error().text();
  auto server = IssueServerCertificate(*ca, {"localhost"}, {"127.0.0.1", "::1"});
  ASSERT_TRUE(server.ok()) << server.error().text();
  // The BIO only reads the caller's text, and the parsed certificate keeps its own data, so the
  // BIO can be freed at once. Text that does not parse gives null, which the ASSERT on both
  // certificates catches.
  auto read_cert = [](const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return std::unique_ptr<X509, decltype(&X509_free)>(x, X509_free);
  };
  auto ca_cert = read_cert(ca->cert_pem);
  auto leaf = read_cert(server->cert_pem);
  ASSERT_TRUE(ca_cert && leaf);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The store takes a reference of its own, so ca_cert still frees only its own. This CA is the
  // one trust anchor for both verifications.
  X509_STORE_add_cert(store.get(), ca_cert.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  // Asks for more than a sound chain: the certificate must also be allowed for use by a TLS
  // server.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
  // The host check gives 1 for a match, 0 for none and a negative number on error, so "not 1"
  // covers every answer that is no match.
  EXPECT_NE(X509_check_host(leaf.get(), "example.com", 0, 0, nullptr), 1);

  // A certificate made by another CA does not chain to this one.
  auto other = GenerateCA("other CA");
  ASSERT_TRUE(other.ok());
  auto stranger = IssueServerCertificate(*other, {"localhost"}, {});
  ASSERT_TRUE(stranger.ok());
  auto stranger_cert = read_cert(stranger->cert_pem);
  // The context is emptied before it is set up again, which frees what the first verification
  // built. The store is the same and does not hold the second CA.
  X509_STORE_CTX_cleanup(ctx.get());
  X509_STORE_CTX_init(ctx.get(), store.get(), stranger_cert.get(), nullptr);
  EXPECT_NE(X509_verify_cert(ctx.get()), 1);
}

// Runs a real ConfigService on one io_context with a fake clock. Both accounts have the password
// "pw": "demo" has no nodes, so its good sign-in ends in the no-tunnels code, while "owner" has
// one tunnel and is given a capability.
class ServiceRequests : public ::testing::Test {
 protected:
  ServiceRequests() {
    ServiceOptions o;
    // The service keeps a pointer to the fixture's clock. Members are destroyed in reverse order,
    // so clock_ must stay declared before service_ to outlive it.
    o.clock = &clock_;
    o.capability_key = "0123456789abcdef0123456789abcdef";
    o.nodes = {NodeAccess{"node1", "127.0.0.1", 40001, 0, "node-token", "/state/ca.crt"}};
    // Gives the other requests a turn first, as the real check on its own thread does.
    o.check_password = [this](std::string pw, std::string stored) -> Awaitable<bool> {
      // Counted before the coroutine gives way, so a check still under way is included. Both
      // strings are taken by value because they are used again after the co_await.
      ++password_checks_;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return VerifyPassword(pw, stored);
    };
    service_ = std::make_unique<ConfigService>(std::move(o));
    Accounts a;
    a.list.push_back(Account{"demo", HashOf("pw"), std::nullopt, "", {}});
    // The tunnel count is given by hand, as the account does not come through ParseAccounts here;
    // it has to agree with kTcpText.
    a.list.push_back(Account{"owner", HashOf("pw"), std::nullopt, "", {NodeText{"node1", kTcpText, 1}}});
    service_->SetAccounts(std::make_shared<const Accounts>(std::move(a)));
  }
  ServiceReply Handle(const std::string& body, const std::string& from = "127.0.0.1") {
    ServiceReply out;
    // The coroutine writes to `out` by reference, so it has to be done when RunAsync returns and
    // `out` is handed back.
    test::RunAsync(io_, [&]() -> Awaitable<void> { out = co_await service_->Handle(body, from); });
    return out;
  }
  // The values go into the JSON as they are, so names and passwords used here must not hold quotes
  // or backslashes.
  static std::string SignIn(const std::string& account, const std::string& password) {
    return R"({"version":"v1","credential":{"username":")" + account + R"(","password":")" + password + R"("}})";
  }
  FakeClock clock_{std::chrono::system_clock::from_time_t(1700000000)};
  asio::io_context io_;
  std::unique_ptr<ConfigService> service_;
  int password_checks_ = 0;
};

TEST_F(ServiceRequests, MalformedRequestsAreRefusedBeforeAnyPasswordCheck) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string_view code;
  };
  // A body of the wrong shape gets status 400, while a well-formed one that asks for another API
  // version gets 200 with a code in the body. A password of spaces alone counts as missing.
  const std::vector<Case> cases = {
      {"not JSON", "credential=demo", 400, kCodeBadRequest},
      {"JSON array", "[]", 400, kCodeBadRequest},
      {"no credential", R"({"version":"v1"})", 400, kCodeBadRequest},
      {"credential not an object", R"({"version":"v1","credential":"demo:pw"})", 400, kCodeBadRequest},
      {"username a number", R"({"version":"v1","credential":{"username":7,"password":"pw"}})", 400, kCodeBadRequest},
      {"blank password", R"({"version":"v1","credential":{"username":"demo","password":"  "}})", 400,
       kCodeBadRequest},
      {"version a number", R"({"version":1,"credential":{"username":"demo","password":"pw"}})", 400,
       kCodeBadRequest},
      {"other api version", R"({"version":"v2","credential":{"username":"demo","password":"pw"}})", 200,
       kCodeVersionUnsupported},
      {"account without tunnels", R"({"version":"v1","credential":{"username":"demo","password":"pw"}})", 200,
       kCodeNoTunnels},
  };
  for (const auto& c : cases) {
    const int checks_before = password_checks_;
    ServiceReply r = Handle(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The code is searched with its key and quotes, so a longer code that merely contains it does
    // not pass.
    EXPECT_NE(r.body.find("\"code\":\"" + std::string(c.code) + "\""), std::string::npos) << c.name << ": " << r.body;
    if (c.status == 400) EXPECT_EQ(password_checks_, checks_before) << c.name << ": the password was checked";
  }
  // Without this, a counter that never moved would make the checks on the 400 cases pass for no
  // reason.
  EXPECT_GT(password_checks_, 0) << "the well-formed sign-in was checked";
}

}  // namespace
}  // namespace brindlow::platform

namespace brindlow::platform {
namespace {

// Eight wrong guesses overlap, since each password check gives way before it answers. If a guess
// were charged only after its check, all eight could be let in before the first failure was
// counted. With the charge made on entry, five get through and the other three are limited.
TEST_F(ServiceRequests, GuessesMadeAtTheSameTimeCountAgainstTheLimitToo) {
  const std::string wrong = R"({"version":"v1","credential":{"username":"demo","password":"guess"}})";
  std::vector<ServiceReply> replies(8);
  test::RunAsync(io_, [&]() -> Awaitable<void> {
    int finished = 0;
    Event all_done;
    for (auto& r : replies) {
      // Each coroutine writes its own reply through `out`; the vector has its full size
      // beforehand, so the pointers stay good.
      asio::co_spawn(
          io_,
          [&, out = &r]() -> Awaitable<void> {
            *out = co_await service_->Handle(wrong, "127.0.0.1");
            // A plain int is enough, as the coroutines take turns on io_. The last one to finish
            // wakes the waiter.
            if (++finished == static_cast<int>(replies.size())) all_done.Set();
          },
          asio::detached);
    }
    // Keeps `finished` and `all_done` alive until every spawned coroutine is done with them, as
    // those hold them by reference.
    co_await all_done.WaitUncancellable();
  });
  int auth_failed = 0, limited = 0;
  for (const auto& r : replies) {
    // The comparison adds 1 for a reply that holds the code and 0 for one that does not.
    auth_failed += r.body.find(kCodeAuthFailed) != std::string::npos;
    limited += r.body.find(kCodeRateLimited) != std::string::npos;
  }
  EXPECT_EQ(auth_failed, 5);
  EXPECT_EQ(limited, 3);
}

}  // namespace
}  // namespace brindlow::platform

namespace brindlow::platform {
namespace {

TEST_F(ServiceRequests, GuessesFromElsewhereLeaveTheOwnerSignedInAndLimitingIsRetryable) {
  // The first five guesses are answered as wrong passwords and the sixth is limited, all from one
  // source, so the count for that source is full while the account as a whole is still open to
  // others.
  for (int i = 0; i < 6; ++i) {
    ServiceReply r = Handle(SignIn("demo", "guess" + std::to_string(i)), "127.0.0.2");
    if (i < 5) {
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_NE(r.body.find(kCodeAuthFailed), std::string::npos) << i << ": " << r.body;
    } else {
      // The status the client retries, keeping its tunnels: not a refusal it takes as final.
      EXPECT_EQ(r.status, 429) << r.body;
      EXPECT_NE(r.body.find(kCodeRateLimited), std::string::npos) << r.body;
      EXPECT_GT(r.retry_after, 0);
    }
  }
  ServiceReply owner = Handle(SignIn("demo", "pw"), "127.0.0.1");
  EXPECT_EQ(owner.status, 200);
  // For "demo" this code is the sign of success: the password was accepted, and the account simply
  // has no tunnels.
  EXPECT_NE(owner.body.find(kCodeNoTunnels), std::string::npos) << "the owner was turned away: " << owner.body;
}

}  // namespace
}  // namespace brindlow::platform

namespace brindlow::platform {
namespace {

// Follows one account past its ceiling with the clock standing still until the end, so every
// failure falls in one window.
TEST_F(ServiceRequests, AnOwnerWhoHoldsACapabilityIsSlowedPastTheAccountsCeilingOthersWait) {
  // The owner signs in before the guessing starts, because the capability handed out here is what
  // later sets this address apart from a stranger's.
  ServiceReply first = Handle(SignIn("owner", "pw"), "198.51.100.7");
  ASSERT_NE(first.body.find("\"runtimeCapability\":\"bcap1.owner."), std::string::npos) << first.body;
  // Five guesses from each of six addresses: the account's ceiling.
  for (int from = 1; from <= 6; ++from) {
    for (int i = 0; i < 5; ++i) {
      ServiceReply r = Handle(SignIn("owner", "guess"), "203.0.113." + std::to_string(from));
      EXPECT_NE(r.body.find(kCodeAuthFailed), std::string::npos) << from << "/" << i << ": " << r.body;
    }
  }
  // The password is right and the address has no failures of its own, so the account's ceiling is
  // the only thing that can turn it away.
  ServiceReply stranger = Handle(SignIn("owner", "pw"), "203.0.113.99");
  EXPECT_EQ(stranger.status, 429) << "a new address got past the ceiling: " << stranger.body;
  ServiceReply owner = Handle(SignIn("owner", "pw"), "198.51.100.7");
  EXPECT_EQ(owner.status, 200);
  EXPECT_NE(owner.body.find("\"runtimeCapability\":\"bcap1.owner."), std::string::npos) << owner.body;
  // The sign-in just before used up the holder's turn, and the clock has not moved, so even the
  // right password has to wait.
  ServiceReply too_soon = Handle(SignIn("owner", "pw"), "198.51.100.7");
  EXPECT_EQ(too_soon.status, 429) << too_soon.body;
  EXPECT_GT(too_soon.retry_after, 0);
  // Moves on by exactly the wait that the reply gave, so a value too short by even a second would
  // show as another 429.
  clock_.Advance(std::chrono::seconds(too_soon.retry_after));
  EXPECT_EQ(Handle(SignIn("owner", "pw"), "198.51.100.7").status, 200) << "the owner's next turn";
}

}  // namespace
}  // namespace brindlow::platform
