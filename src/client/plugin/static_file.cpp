/*
 * Serves files from a local folder over HTTP. The plugin passes each connection to a ConnServer,
 * whose handler runs the admin HTTP loop on it and sends every request to one FileSite. That site
 * is immutable and shared by all connections; it checks credentials, then path prefix, then
 * method, before looking up a file.
 */
#include "client/plugin/static_file.h"

#include "base/time.h"
#include "client/admin/auth.h"
#include "client/admin/connection.h"
#include "client/admin/gzip.h"
#include "client/admin/static_files.h"
#include "client/plugin/conn_server.h"
#include "net/wrap_conn.h"

namespace brindlow::plugin {

namespace {

using namespace std::chrono_literals;

// Files up to this size are read whole and may go out compressed; larger ones are
// sent from the file in pieces, as they are.
constexpr std::size_t kInMemoryFileBytes = 1u << 20;

// The prefix always begins and ends with a slash: "static" becomes "/static/", so "/static/a.txt"
// looks up "a.txt" while "/static" and "/staticfoo" get 404.
struct FileSite {
  FileSite(const config::v1::StaticFilePluginOptions& o)
      : prefix(o.StripPrefix.empty() ? "/" : "/" + o.StripPrefix + "/"),
        auth(o.HTTPUser, o.HTTPPassword),
        files(o.LocalPath, kInMemoryFileBytes, true) {}

  Awaitable<admin::AdminResponse> Handle(admin::AdminRequest req) const {
    // Comes first, so a caller without valid credentials gets the same 401 for every path and
    // method; the delay slows down repeated guessing.
    if (!auth.Allows(req.authorization)) {
      co_await Sleep(auth.authFailDelay());
      auto r = admin::TextResponse(401, "Unauthorized");
      r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Restricted\"");
      co_return r;
    }
    // Cuts off the query; with no '?' find returns npos and the whole target is kept.
    std::string path = req.target.substr(0, req.target.find('?'));
    if (path.compare(0, prefix.size(), prefix) != 0) co_return admin::TextResponse(404, "404 page not found");
    if (req.method != "GET") co_return admin::TextResponse(405, "Method Not Allowed");
    auto r = files.Serve(path.substr(prefix.size()));
    // Only a body held in memory is compressed. A response that carries a file is sent from it in
    // pieces and has no complete body to compress here.
    if (r.status == 200 && !r.file && req.accept_encoding.find("gzip") != std::string::npos) {
      r.body = admin::Gzip(r.body);
      r.headers.emplace_back("Content-Encoding", "gzip");
    }
    co_return r;
  }

  std::string prefix;
  admin::HTTPAuthMiddleware auth;
  admin::StaticFiles files;
};

class StaticFile final : public Plugin {
 public:
  // The outer lambda is a coroutine and reads site through its closure, so the stored handler must
  // outlive the connections it serves. The inner lambda takes its own reference to the site.
  explicit StaticFile(std::shared_ptr<const FileSite> site)
      : server_(std::make_shared<ConnServer>([site](net::ConnPtr c, ContextPtr) -> Awaitable<void> {
          auto serve = admin::ServeConnection(
              *c, [site](admin::AdminRequest req) { return site->Handle(std::move(req)); }, admin::ConnectionLimits{});
          co_await std::move(serve);
        })) {}

  // Shutdown goes through the ConnServer, the only thing the plugin owns directly.
  Error Close() override {
    server_->Close();
    return {};
  }
  std::string Name() const override { return "static_file"; }
  Awaitable<void> Handle(ContextPtr, ConnectionInfo info) override {
    auto put = server_->PutConn(net::WrapReadWriteCloserConn(std::move(info.Conn), info.UnderlyingConn));
    co_await std::move(put);
  }

 private:
  std::shared_ptr<ConnServer> server_;
};

}  // namespace

Result<std::shared_ptr<Plugin>> NewStaticFilePlugin(const PluginContext&, const config::v1::ClientPluginOptions& options) {
  const auto* o = dynamic_cast<const config::v1::StaticFilePluginOptions*>(&options);
  if (o == nullptr) return Error::New("static_file: wrong options");
  return std::shared_ptr<Plugin>(std::make_shared<StaticFile>(std::make_shared<const FileSite>(*o)));
}

}  // namespace brindlow::plugin
