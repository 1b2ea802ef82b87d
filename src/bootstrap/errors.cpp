/*
 * Builds the wrapped errors and fixed error values of the bootstrap code, so that callers can tell
 * outcomes apart by kind or by identity.
 */
#include "bootstrap/errors.h"

namespace brindlow::bootstrap {

Error RetryableError(const Error& err) { return Error::WithCause(err.text(), err, &kRetryableError); }

Error AuthenticationError(const Error& err) { return Error::WithCause(err.text(), err, &kAuthenticationError); }

// The function-local static is built once, on first use, and every call returns that same object,
// which comparison by identity relies on.
const Error& ErrSnapshotNotApplied() {
  static const Error e = Error::New("bootstrap snapshot was not applied", &kSnapshotNotApplied);
  return e;
}

const Error& errRedirectNotHTTPS() {
  static const Error e = Error::New("bootstrap redirect must use https");
  return e;
}

const Error& errRedirectCrossOrigin() {
  static const Error e = Error::New("bootstrap redirect cannot change origin");
  return e;
}

const Error& errRedirectLimit() {
  static const Error e = Error::New("bootstrap redirect limit exceeded");
  return e;
}

}  // namespace brindlow::bootstrap
