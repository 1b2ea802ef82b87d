/*
 * Decides whether a password attempt may run, using three failure counters plus a table of holders
 * past the ceilings. An attempt passes Admit first, which charges all three counters before the
 * password is checked. Matched then takes one charge back from each, and CapabilityIssued records
 * the pair as a holder so that a later Admit can let it through a reached ceiling. All three calls
 * need the same account and address, since the keys are built from them.
 */
#include "sign_in_limiter.h"

#include "source_key.h"

namespace brindlow::platform {

SignInLimiter::SignInLimiter(SignInLimits limits, Clock& clock)
    : limits_(limits),
      clock_(clock),
      by_pair_(limits.per_account_and_source, clock),
      by_account_(limits.per_account, clock),
      by_source_(limits.per_source, clock) {}

std::int64_t SignInLimiter::TakeTurn(Holder& h, Clock::TimePoint now) const {
  if (now < h.next_turn) {
    // Rounded up, so 4.2 seconds left is reported as 5 and a caller that waits that long does not
    // return early.
    return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(h.next_turn - now).count());
  }
  // Counted from now, not from the previous turn, so an idle holder saves up no extra attempts.
  h.next_turn = now + limits_.holder_turn;
  return 0;
}

std::int64_t SignInLimiter::Admit(const std::string& account, const std::string& address) {
  const std::string source = SourceKey(address);
  const std::string pair = PairKey(account, source);
  // Checked before the holder table, so being a holder never lifts a block earned by the pair's
  // own failures.
  if (const std::int64_t wait = by_pair_.BlockedFor(pair); wait > 0) return wait;
  const std::int64_t ceiling = std::max(by_account_.BlockedFor(account), by_source_.BlockedFor(source));
  if (ceiling > 0) {
    const auto now = clock_.Now();
    auto it = holders_.find(pair);
    if (it == holders_.end() || it->second.expires <= now) return ceiling;
    // The shorter wait is reported, because the ceiling may lift before the holder's next turn
    // comes.
    if (const std::int64_t wait = TakeTurn(it->second, now); wait > 0) return std::min(wait, ceiling);
  }
  // Reached only by admitted attempts; refused ones return above and add no charge. A holder let
  // past a ceiling is charged too.
  by_pair_.Fail(pair);
  by_account_.Fail(account);
  by_source_.Fail(source);
  return 0;
}

void SignInLimiter::Matched(const std::string& account, const std::string& address) {
  const std::string source = SourceKey(address);
  // One charge back each, not a clean slate: the owner's sign-ins must not wipe
  // the failures a guesser has run up meanwhile.
  by_pair_.Forgive(PairKey(account, source));
  by_account_.Forgive(account);
  by_source_.Forgive(source);
}

void SignInLimiter::CapabilityIssued(const std::string& account, const std::string& address,
                                     Clock::TimePoint expires) {
  const auto now = clock_.Now();
  const std::string pair = PairKey(account, SourceKey(address));
  if (auto it = holders_.find(pair); it != holders_.end()) {
    // Only the expiry can move, and only later. next_turn stays, so a fresh capability does not
    // bring an early turn.
    it->second.expires = std::max(it->second.expires, expires);
    return;
  }
  if (holders_.size() >= limits_.max_holders) {
    std::erase_if(holders_, [now](const auto& kv) { return kv.second.expires <= now; });
  }
  // Still full of valid holders: the one expiring soonest gives way, but only to a pair that
  // expires later; otherwise the new pair is not remembered. The end() test covers a max_holders
  // of 0, where the table is empty.
  if (holders_.size() >= limits_.max_holders) {
    auto first_to_expire = holders_.begin();
    for (auto it = holders_.begin(); it != holders_.end(); ++it) {
      if (it->second.expires < first_to_expire->second.expires) first_to_expire = it;
    }
    if (first_to_expire != holders_.end() && first_to_expire->second.expires < expires) {
      holders_.erase(first_to_expire);
    }
  }
  // next_turn starts at now, so a new holder's first turn is available at once.
  if (holders_.size() < limits_.max_holders) holders_.emplace(pair, Holder{expires, now});
}

}  // namespace brindlow::platform
