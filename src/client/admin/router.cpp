/*
 * Turns a request into an answer in fixed steps: cut off the query, answer the probe, find the
 * route, check the method, check the credentials, then serve. Handle is a coroutine because a
 * failed login and a CPU profile both wait; the other routes go through Serve, which returns at
 * once. Status and stop reach the service only through the hooks given at construction. The stop
 * is not called here but travels in the answer's after_write.
 */
#include "client/admin/router.h"

#include "base/log.h"
#include "base/time.h"
#include "client/admin/gzip.h"
#include "client/admin/pprof.h"
#include "client/admin/status_json.h"

namespace brindlow::admin {

namespace {

constexpr std::string_view kStaticPrefix = "/static/";
constexpr std::string_view kPprofPrefix = "/debug/pprof/";

// substr clips at the end of s, so a text shorter than the prefix compares unequal and does not
// throw.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

AdminResponse Empty(int status) {
  AdminResponse r;
  r.status = status;
  return r;
}

}  // namespace

Router::Router(const config::v1::WebServerConfig& cfg, RouterHooks hooks, std::chrono::milliseconds auth_fail_delay)
    : auth_(cfg.User, cfg.Password, auth_fail_delay),
      files_(cfg.AssetsDir),
      pprof_enable_(cfg.PprofEnable),
      hooks_(std::move(hooks)) {}

Awaitable<AdminResponse> Router::Handle(AdminRequest req) {
  // Without '?' find gives npos and the whole target is kept. The path is still percent-encoded;
  // the static files decode their part themselves.
  const std::string path = req.target.substr(0, req.target.find('?'));
  // The probe answers anyone, whatever the method.
  if (path == "/healthz") co_return Empty(200);

  struct Match {
    Route route;
    const char* method;  // nullptr: any
  };
  // Fixed paths must match whole, so "/api/status?x=1" is found and "/api/status/" is not. With
  // profiling off its paths match nothing and give 404 like unknown ones.
  std::optional<Match> match;
  if (path == "/api/status") match = Match{Route::kStatus, "GET"};
  else if (path == "/api/stop") match = Match{Route::kStop, "POST"};
  else if (path == "/favicon.ico") match = Match{Route::kFavicon, "GET"};
  else if (StartsWith(path, kStaticPrefix)) match = Match{Route::kStatic, "GET"};
  else if (path == "/") match = Match{Route::kRoot, nullptr};
  else if (pprof_enable_ && StartsWith(path, kPprofPrefix)) match = Match{Route::kPprof, nullptr};
  if (!match) co_return TextResponse(404, "404 page not found");
  // The comparison is exact: HEAD on a GET route is answered 405 too. Both this and the 404 come
  // before the credentials are looked at.
  if (match->method != nullptr && req.method != match->method) co_return Empty(405);

  if (!auth_.Allows(req.authorization)) {
    // Suspends this request only; others on the executor go on meanwhile.
    auto pause = Sleep(auth_.authFailDelay());
    co_await std::move(pause);
    AdminResponse r = TextResponse(401, "Unauthorized");
    r.headers.emplace_back("Www-Authenticate", "Basic realm=\"Restricted\"");
    co_return r;
  }
  // Handled apart from Serve because a profile has to be awaited. For "/debug/pprof/" the name is
  // empty, which asks for the index.
  if (match->route == Route::kPprof) {
    auto profiled = HandlePprof(req, path.substr(kPprofPrefix.size()));
    co_return co_await std::move(profiled);
  }
  co_return Serve(match->route, req, path);
}

AdminResponse Router::Serve(Route route, const AdminRequest& req, const std::string& path) {
  switch (route) {
    case Route::kStatus:
      return Status();
    case Route::kStop:
      return Stop();
    case Route::kFavicon:
      return files_.Serve("favicon.ico");
    case Route::kStatic: {
      AdminResponse r = files_.Serve(path.substr(kStaticPrefix.size()));
      // An answer that holds a file has an empty body and is sent as it is; only one in memory is
      // compressed. The connection takes Content-Length from the body later, so it fits the
      // compressed size.
      if (!r.file && req.accept_encoding.find("gzip") != std::string::npos) {
        r.body = Gzip(r.body);
        r.headers.emplace_back("Content-Encoding", "gzip");
      }
      return r;
    }
    case Route::kRoot: {
      AdminResponse r = Empty(301);
      r.headers.emplace_back("Location", "/static/");
      if (req.method == "GET" || req.method == "HEAD") {
        r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        r.body = "<a href=\"/static/\">Moved Permanently</a>.\n\n";
      }
      return r;
    }
    // Handle has already dealt with this route; the case is here so that the switch names every
    // Route.
    case Route::kPprof:
      break;
  }
  return TextResponse(404, "404 page not found");
}

AdminResponse Router::Status() {
  log::Infof("http request [/api/status]");
  std::optional<std::vector<proxy::WorkingStatus>> statuses;
  if (hooks_.proxy_statuses) statuses = hooks_.proxy_statuses();
  AdminResponse r;
  r.headers.emplace_back("Content-Type", "application/json");
  // "{}" stands both for a missing hook and for no live session.
  r.body = statuses ? StatusJSON(*statuses, hooks_.server_addr) : "{}";
  log::Infof("http response [/api/status]");
  return r;
}

AdminResponse Router::Stop() {
  log::Infof("api request [/api/stop]");
  log::Infof("api response [/api/stop], code [%d]", 200);
  AdminResponse r = Empty(200);
  // Started once the answer is out: the stop closes this server too.
  r.after_write = hooks_.stop;
  return r;
}

}  // namespace brindlow::admin
