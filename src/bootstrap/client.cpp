/*
 * Fetches a configuration snapshot over HTTPS and sorts failures into authentication, retryable
 * and final errors. Fetch chooses the endpoint, and fetchAt runs one exchange as a blocking job on
 * the runtime, then judges the HTTP status, the service's code and the snapshot, in that order.
 * The current and pending endpoints are shared under a reader-writer lock that is not held during
 * an exchange. An announced endpoint becomes the current one only when CommitBootstrapEndpoint
 * receives a snapshot fetched from it.
 */
#include "bootstrap/client.h"

#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "bootstrap/config_json.h"
#include "bootstrap/https_exchange.h"
#include "bootstrap/redact.h"
#include "version/client_version.h"

#ifndef BRINDLOW_CONFIG_ENDPOINT
#error "BRINDLOW_CONFIG_ENDPOINT must be set by the build"
#endif

template <>
struct brindlow::json::Record<brindlow::bootstrap::Credentials> {
  using C = brindlow::bootstrap::Credentials;
  static constexpr std::string_view name = "Credentials";
  static constexpr auto fields = std::make_tuple(json::field("username", &C::Username, json::kOmitEmpty),
                                                 json::field("password", &C::Password, json::kOmitEmpty));
};

template <>
struct brindlow::json::Record<brindlow::bootstrap::FetchRequest> {
  using R = brindlow::bootstrap::FetchRequest;
  static constexpr std::string_view name = "FetchRequest";
  static constexpr auto fields =
      std::make_tuple(json::field("version", &R::Version), json::field("clientVersion", &R::ClientVersion, json::kOmitEmpty),
                      json::field("credential", &R::Credential));
};

namespace brindlow::bootstrap {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{15000};

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Changes only a to z, so the result does not depend on the locale and other bytes pass through.
std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The response body as the service sends it. Every field is decoded on its own,
// so a malformed "data" still leaves a readable "message" for the error text.
struct responseEnvelope {
  std::optional<json::Value> Code;  // absent when the key is missing
  std::string Message;
  std::string Error;
  std::optional<Config> Data;
  // Set when the body is not JSON, is neither an object nor null, or has a known field that does
  // not decode. Only a 2xx answer is refused for it; an error status still uses whatever text was
  // readable.
  bool decodeFailed = false;

  // The service's human-readable text: "message", else "error", trimmed.
  std::string Text() const {
    std::string_view m = TrimSpace(Message);
    return std::string(m.empty() ? TrimSpace(Error) : m);
  }
};

// A null counts as success and leaves `out` as it was; any other non-string is a failure.
bool DecodeString(const json::Value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

responseEnvelope decodeEnvelope(std::string_view body) {
  responseEnvelope env;
  auto parsed = json::Parse(body);
  if (!parsed) {
    env.decodeFailed = true;
    return env;
  }
  const json::Value& v = *parsed;
  // A null body is an empty envelope, not a decoding failure, so a 2xx answer holding it is later
  // refused for its missing code.
  if (v.is_null()) return env;
  if (!v.is_object()) {
    env.decodeFailed = true;
    return env;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const json::Value& value = it.value();
    // Key names match in either case, so "Code" and "code" may both occur; the one visited last
    // wins.
    if (EqualFold(key, "code")) {
      env.Code = value;
    } else if (EqualFold(key, "message")) {
      if (!DecodeString(value, env.Message)) env.decodeFailed = true;
    } else if (EqualFold(key, "error")) {
      if (!DecodeString(value, env.Error)) env.decodeFailed = true;
    } else if (EqualFold(key, "data")) {
      if (value.is_null()) {
        env.Data.reset();
        continue;
      }
      Config cfg;
      // The nesting test must come first: the short circuit keeps FromValue away from a snapshot
      // that is too deep. The Config is stored even after a failure, but fetchAt checks
      // decodeFailed before it uses Data.
      if (!WithinSnapshotNesting(value) || json::FromValue(value, cfg)) env.decodeFailed = true;
      env.Data = std::move(cfg);
    }
  }
  return env;
}

// Brings string and number codes to one text form, so 200 and " 200 " both give "200". Booleans,
// arrays and objects are refused.
Result<std::string> decodeResponseCode(const std::optional<json::Value>& code) {
  if (!code) return Error::New("missing response code");
  if (code->is_null()) return Error::New("empty response code");
  if (code->is_string()) {
    std::string_view s = TrimSpace(code->get_ref<const std::string&>());
    if (s.empty()) return Error::New("empty response code");
    return std::string(s);
  }
  if (code->is_number()) {
    std::string literal;
    json::Writer w(literal);
    w.Tree(*code);
    return literal;
  }
  return Error::New("response code must be a string or a number");
}

bool isSuccessCode(std::string_view code) {
  const std::string c = ToUpperASCII(TrimSpace(code));
  return c == "0" || c == "OK" || c == "200" || c == "SUCCESS";
}

// Matches parts of words as well as the two numbers: "invalid_credential" becomes
// "INVALID_CREDENTIAL" and counts because it contains "CREDENTIAL".
bool isAuthenticationCode(std::string_view code) {
  const std::string c = ToUpperASCII(TrimSpace(code));
  return c.find("AUTH") != std::string::npos || c.find("CREDENTIAL") != std::string::npos || c == "401" ||
         c == "403";
}

bool IsRedirectSentinel(const Error& err) {
  return err.IsSame(errRedirectNotHTTPS()) || err.IsSame(errRedirectCrossOrigin()) ||
         err.IsSame(errRedirectLimit());
}

// The error of a request that produced no response, already of its kind.
Error requestError(TransportFailure failure, const Error& cause, const ContextPtr& ctx) {
  if (failure == TransportFailure::kRedirectRefused && IsRedirectSentinel(cause)) {
    // Policy refusals are final for this attempt: the same answer would come again.
    for (const Error* s : {&errRedirectNotHTTPS(), &errRedirectCrossOrigin(), &errRedirectLimit()}) {
      // Returns the sentinel itself rather than the cause that matched it, without a retry mark.
      if (cause.IsSame(*s)) return *s;
    }
  }
  if (failure == TransportFailure::kNotCreated) return Error::WithCause("bootstrap request could not be created", cause);
  const Error ctx_err = ctx->Err();
  const bool canceled =
      failure == TransportFailure::kCanceled || (ctx_err && ctx_err.Is(errkind::kCanceled));
  std::string text;
  // Tested before cancellation, so a context past its deadline reads as timed out even if the
  // transport reported a cancel.
  if (failure == TransportFailure::kTimeout || ctx_err.Is(errkind::kDeadlineExceeded)) {
    text = "bootstrap request timed out";
  } else if (canceled) {
    text = "bootstrap request canceled";
  } else if (failure == TransportFailure::kCertificate) {
    text = "bootstrap TLS certificate verification failed; keeping TLS verification enabled";
  } else if (failure == TransportFailure::kDNS) {
    text = "bootstrap DNS lookup failed";
  } else if (failure == TransportFailure::kNetwork) {
    text = "bootstrap network connection failed";
  } else {
    text = "bootstrap transport request failed";
  }
  Error err = Error::WithCause(std::move(text), cause);
  // A retry makes sense only while the caller still waits: the exchange's own time-out is
  // retryable under a live context, but not once that context is done.
  if (ctx->Done() || canceled) return err;
  return RetryableError(err);
}

Error HttpStatusError(long status, const std::string& service_text) {
  std::string text = "bootstrap config service returned HTTP " + std::to_string(status);
  if (!service_text.empty()) text += ": " + service_text;
  return Error::New(std::move(text));
}

}  // namespace

std::string_view DefaultEndpoint() { return BRINDLOW_CONFIG_ENDPOINT; }

// Trimming serves the check only; Fetch sends both values exactly as given.
Error validateCredentials(std::string_view username, std::string_view password) {
  if (IsBlank(username) || IsBlank(password)) {
    return Error::New("bootstrap username and password must be provided together");
  }
  return {};
}

Client::Client(Private, NetRuntime& runtime, std::string endpoint, HttpClient http,
               std::shared_ptr<const ExtraRoots> extra_roots, std::string api_version)
    : endpoint_(std::move(endpoint)),
      httpClient_(std::move(http)),
      apiVersion_(std::move(api_version)),
      runtime_(runtime),
      extra_roots_(std::move(extra_roots)) {}

Result<std::shared_ptr<Client>> NewClient(NetRuntime& runtime, std::string_view endpoint,
                                          std::optional<HttpClient> http, std::chrono::milliseconds timeout,
                                          std::string_view api_version) {
  auto valid = validateEndpoint(endpoint);
  if (!valid) return valid.error();
  HttpClient copy = http ? *http : HttpClient{};
  if (copy.timeout.count() <= 0) copy.timeout = timeout.count() > 0 ? timeout : kDefaultTimeout;
  std::shared_ptr<const ExtraRoots> roots;
  if (!copy.extra_ca_file.empty()) {
    // Loaded once here, so an unreadable file fails the construction and later fetches share the
    // same roots.
    auto loaded = LoadExtraRoots(copy.extra_ca_file);
    if (!loaded) return Error::Wrap("bootstrap CA file could not be loaded", loaded.error());
    roots = std::move(*loaded);
  }
  std::string api(TrimSpace(api_version));
  if (api.empty()) api = "v1";
  // make_shared needs a public constructor; the tag type is private to Client, so outside code
  // cannot name it and has to come through NewClient.
  return std::make_shared<Client>(Client::Private{}, runtime, std::move(*valid), std::move(copy), std::move(roots),
                                  std::move(api));
}

std::string Client::endpoint() const {
  std::shared_lock lock(endpointMu_);
  return endpoint_;
}

std::string Client::pendingEndpoint() const {
  std::shared_lock lock(endpointMu_);
  return pendingEndpoint_;
}

Awaitable<Result<Config>> Client::Fetch(ContextPtr ctx, std::string username, std::string password) {
  if (!ctx) co_return Error::New("bootstrap request context is nil");
  if (auto err = validateCredentials(username, password)) co_return err;
  std::string endpoint;
  std::string pending;
  {
    // One lock for both copies gives a matching pair. The block ends before the first co_await
    // because a shared_mutex must be released by the thread that took it, and a coroutine may
    // resume on another.
    std::shared_lock lock(endpointMu_);
    endpoint = endpoint_;
    pending = pendingEndpoint_;
  }
  const Credentials creds{std::move(username), std::move(password)};
  if (!pending.empty() && pending != endpoint) {
    // fetchAt takes references; the strings and credentials live in this frame, which outlasts the
    // awaited call.
    Result<Config> from_pending = co_await fetchAt(ctx, pending, creds);
    // Any failure at the pending endpoint, a refused login included, leads on to the current one,
    // whose result then replaces it. Only a finished context stops here.
    if (from_pending || ctx->Done()) co_return from_pending;
    log::Debugf("新的远程引导地址暂不可用，继续尝试当前地址");
  }
  Result<Config> from_current = co_await fetchAt(ctx, endpoint, creds);
  co_return from_current;
}

Awaitable<Result<Config>> Client::fetchAt(const ContextPtr& ctx, const std::string& url, const Credentials& creds) {
  ExchangeRequest req;
  req.url = url;
  req.body = json::Marshal(FetchRequest{apiVersion_, std::string(brindlow::ClientVersion()), creds});
  // Each call sets a fresh deadline: with a 15 s time-out, a Fetch that tries both endpoints
  // allows about 30 s in total. The steady clock keeps it unaffected by changes to the system
  // time.
  req.deadline = std::chrono::steady_clock::now() + httpClient_.timeout;
  // The hook points into this Client, which must therefore outlive the exchange.
  req.check_redirect = [previous = &httpClient_.check_redirect](const std::string& next,
                                                                 const std::vector<std::string>& via) {
    return CheckRedirect(next, via, *previous);
  };
  req.extra_roots = extra_roots_;
  // This passes 8388609 - 1 = 8388608 bytes, exactly 8 MiB.
  req.max_body = kMaxResponseRead - 1;
  const Executor wake = runtime_.executor();

  // Only plain pointers cross into the pool job (see NetRuntime::Blocking); both
  // live in this frame until the job has finished.
  auto job = [r = &req, w = &wake](const ContextPtr& c) { return PostJSON(c, *w, *r); };
  // Named first, then awaited, because GCC 12 mishandles temporaries that live across a co_await.
  auto op = runtime_.Blocking(ctx, job);
  Result<ExchangeOutcome> done = co_await std::move(op);
  // No outcome came back from the job, so this is treated as a cancellation and is not marked
  // retryable.
  if (!done) co_return requestError(TransportFailure::kCanceled, done.error(), ctx);
  ExchangeOutcome& out = *done;
  if (out.failure != TransportFailure::kNone) co_return requestError(out.failure, out.failure_error, ctx);

  const long status = out.status;
  if (status == 0) co_return Error::New("bootstrap server returned no response");
  const bool auth_status = status == 401 || status == 403;
  if (out.read_failed) {
    // The status alone settles an authentication failure; without this test a 401 with a broken
    // body would be marked retryable.
    if (auth_status) co_return AuthenticationError(HttpStatusError(status, ""));
    co_return RetryableError(Error::WithCause("bootstrap response could not be read", out.failure_error));
  }
  if (out.too_large) co_return Error::New("bootstrap response is too large");

  const responseEnvelope env = decodeEnvelope(out.body);
  // Judged before decodeFailed, so a 502 with an HTML page is reported as HTTP 502 and stays
  // retryable instead of becoming a JSON error.
  if (status < 200 || status > 299) {
    const std::string service_text = env.Text();
    // The service's text might repeat the password, so it is redacted before it enters an error.
    Error err = HttpStatusError(status, service_text.empty() ? "" : redactMessage(service_text, creds.Password));
    if (auth_status) co_return AuthenticationError(err);
    // These statuses can pass with time; others, such as 404, are returned without a retry mark.
    if (status == 408 || status == 429 || status >= 500) co_return RetryableError(err);
    co_return err;
  }
  if (env.decodeFailed) co_return Error::New("bootstrap response is not valid JSON");
  auto code = decodeResponseCode(env.Code);
  if (!code) co_return Error::WithCause("bootstrap response code is invalid", code.error());
  if (isSuccessCode(*code)) {
    if (!env.Data) co_return Error::New("bootstrap response configuration is missing");
    if (auto err = verifyConfig(*env.Data)) co_return err;
    Config cfg = *env.Data;
    // The URL as requested, not one reached by a redirect, because CommitBootstrapEndpoint
    // compares it with the pending endpoint.
    cfg.fetchedFromEndpoint = url;
    co_return cfg;
  }
  std::string message = env.Text();
  if (message.empty()) message = "remote configuration request rejected";
  // The code is the service's own text as much as the message is, so both are
  // redacted; the kind is still decided on the code as sent.
  Error refused = Error::New("bootstrap config service error (" + redactMessage(*code, creds.Password) +
                             "): " + redactMessage(message, creds.Password));
  if (isAuthenticationCode(*code)) co_return AuthenticationError(refused);
  co_return refused;
}

Error Client::CommitBootstrapEndpoint(const Config& cfg) {
  std::string announced;
  if (!IsBlank(cfg.BootstrapEndpoint)) {
    // Validated before the lock is taken, so a bad announcement returns with both endpoints
    // unchanged. The validated form is what gets compared, as endpoint_ was stored in that form
    // too.
    auto valid = validateEndpoint(cfg.BootstrapEndpoint);
    if (!valid) return valid.error();
    announced = std::move(*valid);
  }
  std::unique_lock lock(endpointMu_);
  if (!announced.empty()) {
    if (announced == endpoint_) {
      // Announcing the current endpoint withdraws a pending move.
      pendingEndpoint_.clear();
    } else {
      pendingEndpoint_ = announced;
    }
  }
  // Runs after the announcement is recorded. With A current, a snapshot from A announcing B makes
  // B pending; a later one from B that announces B or nothing makes B current. If the one from B
  // announces C instead, C becomes pending and A stays current.
  if (!pendingEndpoint_.empty() && pendingEndpoint_ == cfg.fetchedFromEndpoint) {
    endpoint_ = pendingEndpoint_;
    pendingEndpoint_.clear();
  }
  return {};
}

}  // namespace brindlow::bootstrap
