// The configuration fetch's request: one JSON POST through the program's HTTP
// client, with the redirects followed there so that every hop passes our policy.
// Blocking: it runs on the blocking pool, and a cancelled context wakes it at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "bootstrap/endpoint.h"
#include "net/http/client.h"

namespace brindlow::bootstrap {

// The extra CA file: added beside the system roots, never replacing them.
using ExtraRoots = net::PemCertificates;

// Reads every certificate of a PEM file.
Result<std::shared_ptr<const ExtraRoots>> LoadExtraRoots(const std::string& path);

using TransportFailure = net::http::TransportFailure;
using net::http::ClassifyCurlFailure;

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

}  // namespace brindlow::bootstrap
