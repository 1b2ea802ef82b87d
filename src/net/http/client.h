// The program's one HTTP client: a libcurl transfer driven from the blocking pool,
// with every redirect followed here so that each hop passes the caller's policy.
// The configuration fetch, the OIDC token request and the update all go through it.
// TLS verification is always on; a caller can only add roots (or, for a private CA,
// trust exactly its own), never switch the check off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"

namespace brindlow::net {
class PemCertificates;
}  // namespace brindlow::net

namespace brindlow::net::http {

// Reads every certificate of a PEM file (at most a few MiB).
Result<std::shared_ptr<const PemCertificates>> LoadPemFile(const std::string& path);

// Decides whether to follow a redirect to `next`; `via` lists the URLs already
// requested in the chain, the first one first. An error refuses the hop.
using RedirectHook = std::function<Error(const std::string& next, const std::vector<std::string>& via)>;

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

// Maps a libcurl result to a failure class; `os_errno` is what the socket said.
TransportFailure ClassifyCurlFailure(int curl_code, long os_errno, std::string_view detail);

struct Request {
  enum class Method { kGet, kPost };
  Method method = Method::kGet;
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string body;                  // sent with a POST
  std::string protocols = "https";   // libcurl's protocol list for every hop
  std::chrono::steady_clock::time_point deadline;  // covers all hops and the body
  std::chrono::milliseconds connect_timeout{0};    // per connection; 0: only the deadline
  // Redirects are followed only when this is set (browsers' method rules apply).
  RedirectHook check_redirect;
  std::shared_ptr<const PemCertificates> extra_roots;  // trusted beside the system roots
  std::shared_ptr<const PemCertificates> only_roots;   // when set: trusted instead of them
  std::optional<std::string> proxy;                    // unset: the environment's; "": none
  // At most max_body + 1 bytes are read: one byte more than the limit marks
  // `too_large` and ends the transfer there.
  std::uint64_t max_body = 0;
  // When >= 0, the final body goes to this file descriptor instead of `body`,
  // and its SHA-256 is computed while it is written.
  int sink_fd = -1;
};

struct Response {
  TransportFailure failure = TransportFailure::kNone;
  Error failure_error;       // the hook's refusal, or what the transport said
  long status = 0;           // of the final response
  std::string status_text;   // "404 Not Found" (the code alone when no reason was sent)
  std::string content_type;  // without parameters, lower case
  bool read_failed = false;  // the response head arrived but its body did not
  bool too_large = false;    // the body passed max_body; reading stopped there
  std::string body;          // unless the body went to sink_fd
  std::uint64_t body_size = 0;
  std::string sha256_hex;    // of the body written to sink_fd (lower case)
};

// Performs the request; never throws. It blocks, so it runs on the blocking pool.
// When `ctx` is set, its cancellation wakes the transfer (the callback runs on
// `wake`) and the request ends as kCanceled.
Response Perform(const ContextPtr& ctx, const Executor& wake, const Request& req);

// The address with the given query keys set (replacing any of the same name), the
// others kept, and the whole query written sorted by key. Unchanged when it does
// not parse.
std::string WithSortedQuery(std::string_view url, const std::vector<std::pair<std::string, std::string>>& set);

}  // namespace brindlow::net::http
