// The main window on Linux: a GtkWindow holding a WebKitWebView.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <utility>

#include "base/json.h"
#include "desktop/platform/platform.h"

namespace brindlow::desktop::platform {
namespace {

// Each binding becomes a global function that posts its arguments as a JSON array and
// settles its promise from the native reply {"ok":bool,"value":json} (a rejection
// carries the error text).
std::string BindingScript(const std::string& name) {
  std::string quoted;
  json::AppendQuoted(quoted, name);
  return "(function(){var n=" + quoted +
         ";window[n]=function(){var a=Array.prototype.slice.call(arguments);"
         "return window.webkit.messageHandlers[n].postMessage(JSON.stringify(a)).then(function(r){"
         "var o=JSON.parse(r);if(o.ok){return o.value;}throw o.value;});};})();";
}

constexpr std::string_view kPageBaseURI = "brindlow-desktop://app/";

// Whether uri is the program's own page; a fragment ("#logs") is still that page.
bool IsAppPage(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  u = u.substr(0, u.find('#'));
  return u == kPageBaseURI;
}

constexpr std::string_view kForeignCaller = "binding called from a page other than the program's own";

// Everything a binding needs to answer later from any thread: the reply and the
// script context its value is made in, both kept alive until the answer is given.
// Runs task on the window's thread (the default main loop). Always queued, never run
// inline, so tasks keep the order in which they were dispatched even when some come
// from the window's own thread. Needs no window, so a late answer is safe to queue.
void DispatchToMainLoop(std::function<void()> task) {
  auto* fn = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void Answer(const BindingResult& r) {
    std::string body = std::string("{\"ok\":") + (r.ok ? "true" : "false") + ",\"value\":" + r.json + "}";
    JSCValue* out = jsc_value_new_string(context, body.c_str());
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
  }
};

class GtkWebWindow final : public WebWindow {
 public:
  GtkWebWindow(GtkWidget* window, WebKitWebView* view, WebKitUserContentManager* ucm)
      : window_(window), view_(view), ucm_(ucm) {
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebWindow::OnLoadChanged), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::OnDecidePolicy), this);
  }

  ~GtkWebWindow() override {
    for (auto& [name, b] : bindings_) g_signal_handler_disconnect(ucm_, b.signal);
    gtk_widget_destroy(window_);  // also releases the view
    g_object_unref(ucm_);
  }

  void SetTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
  void SetSize(int width, int height) override { gtk_window_set_default_size(GTK_WINDOW(window_), width, height); }

  Error Bind(const std::string& name, BindingHandler handler) override {
    if (bindings_.count(name) != 0) return Error::New("binding already exists: " + name);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, name.c_str(), nullptr))
      return Error::New("cannot register script message handler: " + name);
    auto& b = bindings_[name];
    b.owner = this;
    b.handler = std::move(handler);
    const std::string signal = "script-message-with-reply-received::" + name;
    b.signal = g_signal_connect(ucm_, signal.c_str(), G_CALLBACK(&GtkWebWindow::OnMessage), &b);
    WebKitUserScript* script = webkit_user_script_new(BindingScript(name).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, script);
    webkit_user_script_unref(script);
    return {};
  }

  // The page gets an origin of its own so that its local storage (the theme choice)
  // works and persists; nothing is ever fetched from this address.
  void SetHTML(const std::string& html) override {
    webkit_web_view_load_html(view_, html.c_str(), std::string(kPageBaseURI).c_str());
  }

  void Dispatch(std::function<void()> task) override { DispatchToMainLoop(std::move(task)); }

  void Evaluate(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void Run() override { gtk_main(); }
  void Terminate() override { gtk_main_quit(); }

  void Show() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void Hide() override { gtk_widget_hide(window_); }
  bool Visible() override { return gtk_widget_get_visible(window_); }

  void SendClose() override {
    // The same event a window manager's close button produces.
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (gw == nullptr) return;
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    ev->any.window = GDK_WINDOW(g_object_ref(gw));
    ev->any.send_event = TRUE;
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }

  Error InstallWindowHooks(std::function<void()> quit) override {
    quit_ = std::move(quit);
    if (g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::OnDelete), this) == 0 ||
        g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkWebWindow::OnKey), this) == 0)
      return Error::New("cannot connect window signals");
    return {};
  }

  void EvaluateForText(const std::string& script, std::function<void(Result<std::string>)> done) override {
    auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> fn(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (v == nullptr) {
            Error e = Error::New(err != nullptr ? err->message : "script failed");
            if (err != nullptr) g_error_free(err);
            (*fn)(e);
            return;
          }
          gchar* text = jsc_value_to_string(v);
          std::string out = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(v);
          (*fn)(std::move(out));
        },
        cb);
  }

  void OnPageLoaded(std::function<void()> done) override {
    if (loaded_) {
      Dispatch(std::move(done));
      return;
    }
    onLoaded_.push_back(std::move(done));
  }

  void OnNavigationRefused(std::function<void(const std::string& uri)> fn) override { onRefused_ = std::move(fn); }

  void SnapshotPNG(const std::string& path, std::function<void(Error)> done) override {
    struct Req {
      std::string path;
      std::function<void(Error)> done;
    };
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Req> req(static_cast<Req*>(data));
          GError* err = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (surface == nullptr) {
            Error e = Error::New(err != nullptr ? err->message : "snapshot failed");
            if (err != nullptr) g_error_free(err);
            req->done(e);
            return;
          }
          cairo_status_t st = cairo_surface_write_to_png(surface, req->path.c_str());
          cairo_surface_destroy(surface);
          req->done(st == CAIRO_STATUS_SUCCESS ? Error{} : Error::New(cairo_status_to_string(st)));
        },
        new Req{path, std::move(done)});
  }

 private:
  struct Binding {
    GtkWebWindow* owner = nullptr;
    BindingHandler handler;
    gulong signal = 0;
  };

  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* b = static_cast<Binding*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // The navigation policy keeps other pages out; this refuses a message that still
    // arrives while the view shows anything else.
    if (!IsAppPage(webkit_web_view_get_uri(b->owner->view_))) {
      pending->Answer(BindingResult::Reject(kForeignCaller));
      return TRUE;
    }
    std::string args;
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      args = text != nullptr ? text : "";
      g_free(text);
    }
    // The answer may come from another thread (the keyring's); WebKit objects are
    // only touched on the window's thread.
    b->handler(args, [pending](BindingResult r) {
      DispatchToMainLoop([pending, r = std::move(r)] { pending->Answer(r); });
    });
    return TRUE;
  }

  // The view only ever shows the program's own page: every navigation elsewhere (a
  // link, a script, a form, a frame) and every new window is refused.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // only navigations reach a response
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (IsAppPage(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      webkit_policy_decision_ignore(decision);
      if (self->onRefused_) self->onRefused_(uri != nullptr ? uri : "");
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);  // a new window
    return TRUE;
  }

  static gboolean OnDelete(GtkWidget* w, GdkEvent*, gpointer) {
    gtk_widget_hide(w);
    return TRUE;  // the close button hides; the program stays in the tray
  }

  static gboolean OnKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (ev->keyval == GDK_KEY_F4 && (ev->state & GDK_MOD1_MASK) != 0) {
      if (self->quit_) self->quit_();
      return TRUE;
    }
    return FALSE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->loaded_ = true;
    auto pending = std::move(self->onLoaded_);
    for (auto& fn : pending) fn();
  }

  GtkWidget* window_;
  WebKitWebView* view_;
  WebKitUserContentManager* ucm_;
  std::map<std::string, Binding> bindings_;
  std::function<void()> quit_;
  std::function<void(const std::string&)> onRefused_;
  bool loaded_ = false;
  std::vector<std::function<void()>> onLoaded_;
};

}  // namespace

Result<std::unique_ptr<WebWindow>> CreateWebWindow() {
  if (!gtk_init_check(nullptr, nullptr))
    return Error::New("无法创建原生窗口；Linux需要图形显示（DISPLAY 或 WAYLAND_DISPLAY）与WebKitGTK 4.1");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
  if (view == nullptr) {
    g_object_unref(ucm);
    return Error::New("无法创建原生窗口；Linux需要WebKitGTK 4.1（libwebkit2gtk-4.1）");
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), view);
  return std::unique_ptr<WebWindow>(new GtkWebWindow(window, WEBKIT_WEB_VIEW(view), ucm));
}

}  // namespace brindlow::desktop::platform
