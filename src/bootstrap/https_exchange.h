// One HTTPS request over libcurl with the redirects followed here, so that every
// hop passes our own policy. Blocking: it runs on the blocking pool, and a
// cancelled context wakes it at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "bootstrap/endpoint.h"

namespace brindlow::bootstrap {

// CA certificates trusted in addition to the system roots.
}  // namespace brindlow::bootstrap
namespace brindlow::net {
class PemCertificates;
}  // namespace brindlow::net
namespace brindlow::bootstrap {
// The extra CA file: added beside the system roots, never replacing them.
using ExtraRoots = net::PemCertificates;

// Reads every certificate of a PEM file.
Result<std::shared_ptr<const ExtraRoots>> LoadExtraRoots(const std::string& path);

// What went wrong before a response arrived, in the order callers test it.
enum class TransportFailure {
  kNone,
  kRedirectRefused,  // the redirect hook said no; its error is in `failure_error`
  kTimeout,          // the overall time-out passed
  kCanceled,         // the context ended
  kCertificate,      // unknown authority, invalid certificate or name mismatch
  kDNS,
  kNetwork,          // refused, reset, unreachable, or the stream ended early
  kOther,
  kNotCreated,       // the request could not be set up at all
};

struct ExchangeRequest {
  std::string url;
  std::string body;  // sent as a JSON POST
  std::chrono::steady_clock::time_point deadline;  // covers all hops and the body
  RedirectHook check_redirect;                     // asked before every hop after the first
  std::shared_ptr<const ExtraRoots> extra_roots;   // may be null
  std::size_t max_body = 0;                        // more than this is `too_large`
};

struct ExchangeOutcome {
  TransportFailure failure = TransportFailure::kNone;
  Error failure_error;      // the hook's refusal, or what the transport said
  long status = 0;          // of the final response
  bool read_failed = false; // the response head arrived but its body did not
  bool too_large = false;   // the body passed max_body; reading stopped there
  std::string body;
};

// Performs the exchange; never throws. `wake` is the executor on which the
// context's cancellation callback runs (it only wakes the transfer).
ExchangeOutcome PostJSON(const ContextPtr& ctx, const Executor& wake, const ExchangeRequest& req);

// Maps a libcurl result to a failure class; `os_errno` is what the socket said.
TransportFailure ClassifyCurlFailure(int curl_code, long os_errno, std::string_view detail);

}  // namespace brindlow::bootstrap
