// The three kinds a caller acts on: an authentication failure (sign in again), a
// retryable failure (keep the running tunnels, try later) and everything else
// (plain, fatal for the attempt). Callers test kinds with Error::Is, never texts.
#pragma once

#include "base/error.h"

namespace brindlow::bootstrap {

inline constexpr ErrorKind kRetryableError{"bootstrap retryable"};
inline constexpr ErrorKind kAuthenticationError{"bootstrap authentication"};
inline constexpr ErrorKind kSnapshotNotApplied{"bootstrap snapshot not applied"};

// Both show the inner error's text unchanged and keep it reachable as the cause.
Error RetryableError(const Error& err);
Error AuthenticationError(const Error& err);

// Sentinels, compared by identity (Error::IsSame).
const Error& ErrSnapshotNotApplied();  // "bootstrap snapshot was not applied"
const Error& errRedirectNotHTTPS();     // "bootstrap redirect must use https"
const Error& errRedirectCrossOrigin();  // "bootstrap redirect cannot change origin"
const Error& errRedirectLimit();        // "bootstrap redirect limit exceeded"

}  // namespace brindlow::bootstrap
