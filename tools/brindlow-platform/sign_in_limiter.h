// Who may try a password now. Failures are counted per account and source (an
// address, see SourceKey), so guesses from elsewhere never hold the owner back;
// per account over all sources and per source over all accounts as ceilings, so
// guessing spread over many addresses or many accounts stops as well.
//
// Past a ceiling, a source that this platform gave a still-valid run-time
// capability for the account (at a sign-in with the right password) is slowed,
// not refused: it gets one attempt per `holder_turn`. The client sends only the
// account and password on its polls, so the platform keeps this itself: which
// capability it handed out to which account and source, until when. A source
// blocked for the account itself (its own failures) is refused like any other.
//
// Memory: each of the three counts keeps at most its `max_entries` keys (see
// FailureLimiter); at most `max_holders` account-and-source pairs are remembered
// as holders (the ones expiring first go when full; only a right password adds
// one).
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "base/time.h"
#include "failure_limiter.h"

namespace brindlow::platform {

struct SignInLimits {
  FailureLimiter::Options per_account_and_source{5, std::chrono::seconds(300), 4096};
  FailureLimiter::Options per_account{30, std::chrono::seconds(300), 4096};
  FailureLimiter::Options per_source{20, std::chrono::seconds(300), 4096};
  std::chrono::seconds holder_turn{5};
  std::size_t max_holders = 4096;
};

class SignInLimiter {
 public:
  SignInLimiter(SignInLimits limits, Clock& clock);

  // Seconds before `account` may be tried from `address`; 0 when it may go on now.
  // An attempt let through is charged as a failure at once, so attempts running at
  // the same time count too; Matched takes the charge back.
  std::int64_t Admit(const std::string& account, const std::string& address);
  // The admitted attempt had the right password.
  void Matched(const std::string& account, const std::string& address);
  // A capability valid until `expires` was handed out for `account` to `address`.
  void CapabilityIssued(const std::string& account, const std::string& address, Clock::TimePoint expires);

 private:
  struct Holder {
    Clock::TimePoint expires;
    Clock::TimePoint next_turn;
  };
  static std::string PairKey(const std::string& account, const std::string& source) {
    return account + '\n' + source;
  }
  // 0 when the holder's turn has come (and takes it), else the seconds until it does.
  std::int64_t TakeTurn(Holder& h, Clock::TimePoint now) const;

  SignInLimits limits_;
  Clock& clock_;
  FailureLimiter by_pair_;
  FailureLimiter by_account_;
  FailureLimiter by_source_;
  std::unordered_map<std::string, Holder> holders_;  // by PairKey
};

}  // namespace brindlow::platform
