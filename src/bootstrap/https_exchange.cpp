/*
 * Adapts one JSON POST to the program's HTTP client: the request is copied field by field into the
 * client's form, performed while the calling thread waits, and the response copied back. Transport
 * failures, an unread body and an oversized one stay separate fields, so the caller decides what
 * each means.
 */
#include "bootstrap/https_exchange.h"

namespace brindlow::bootstrap {

Result<std::shared_ptr<const ExtraRoots>> LoadExtraRoots(const std::string& path) {
  return net::http::LoadPemFile(path);
}

ExchangeOutcome PostJSON(const ContextPtr& ctx, const Executor& wake, const ExchangeRequest& req) {
  net::http::Request r;
  r.method = net::http::Request::Method::kPost;
  r.url = req.url;
  r.headers = {"Accept: application/json", "Content-Type: application/json"};
  r.body = req.body;
  r.deadline = req.deadline;
  // Redirects are always followed through our policy; a missing hook accepts them.
  r.check_redirect = req.check_redirect ? req.check_redirect : [](const std::string&, const std::vector<std::string>&) {
    // An empty Error means the hop may be followed.
    return Error{};
  };
  r.extra_roots = req.extra_roots;
  r.max_body = req.max_body;
  net::http::Response resp = net::http::Perform(ctx, wake, r);
  ExchangeOutcome out;
  out.failure = resp.failure;
  out.failure_error = std::move(resp.failure_error);
  out.status = resp.status;
  out.read_failed = resp.read_failed;
  out.too_large = resp.too_large;
  out.body = std::move(resp.body);
  return out;
}

}  // namespace brindlow::bootstrap
