#include "desktop_window.hpp"

#include "assets.hpp"
#include "commands.hpp"
#include "router.hpp"

#include <velk/log/log.hpp>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>

namespace velk::app {

namespace {

constexpr const char* kScheme = "brask";
constexpr const char* kStartUrl = "brask://localhost/index.html";
constexpr const char* kHandlerName = "brask";
constexpr std::string_view kTarget = "brask_one_app::window";
constexpr std::size_t kEventQueueLimit = 1u << 16;
// The same in bytes: a message may carry a frame's worth of hex (128 KiB for an OPC UA chunk).
constexpr std::size_t kEventQueueBytes = 256u << 20;
constexpr std::size_t kEventsPerPass = 256;

// Runs `f` on the GTK thread (at once when already there).
template <class F>
void on_gtk_thread(F&& f) {
  auto* boxed = new std::function<void()>(std::forward<F>(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct Window;

// Events from relay threads wait here and are handed to the page on the GTK thread, in order.
class WindowEvents : public EventSink, public std::enable_shared_from_this<WindowEvents> {
 public:
  explicit WindowEvents(Window* w) : window_(w) {}
  void emit(std::string_view event, const std::string& payload_json) override;
  void detach() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    queue_.clear();
    queued_bytes_ = 0;
  }
  // On the GTK thread: the next batch, in order.
  std::vector<std::string> take(std::size_t max) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    while (!queue_.empty() && out.size() < max) {
      queued_bytes_ -= queue_.front().size();
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (queue_.empty()) scheduled_ = false;
    return out;
  }

 private:
  std::mutex mutex_;
  Window* window_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;  // what queue_'s messages hold
  bool scheduled_ = false;
  bool warned_ = false;
};

struct Window {
  Router& router;
  DesktopOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<WindowEvents> events;
  bool exiting = false;
  bool shot_taken = false;  // --screenshot: the picture is taken once

  Window(Router& r, DesktopOptions o) : router(r), options(std::move(o)) {}

  bool page_is_ours() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && std::string_view(uri).starts_with("brask://localhost/");
  }

  void request_exit() {
    if (exiting) return;
    exiting = true;
    if (options.on_exit_requested) options.on_exit_requested();
    gtk_main_quit();
  }

  void flush_events() {
    if (view == nullptr) return;
    auto batch = events->take(kEventsPerPass);
    if (batch.empty()) return;
    std::string script = "(function(d){if(typeof d!=='function')return;";
    for (const auto& m : batch) {
      script += "d(";
      script += m;
      script += ");";
    }
    script += "})(window.__braskEmit);";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    // More waiting: come back on the next idle pass so the page stays responsive.
    if (!batch.empty()) schedule_flush_if_pending();
  }

  void schedule_flush_if_pending();
};

void WindowEvents::emit(std::string_view event, const std::string& payload_json) {
  // The arguments of one call of the page's window.__braskEmit(event, payload).
  std::string msg;
  msg.reserve(payload_json.size() + event.size() + 8);
  msg += json_string(event);
  msg += ',';
  msg += payload_json;
  Window* w = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (window_ == nullptr) return;
    const auto full = [&] {
      return !queue_.empty() && (queue_.size() >= kEventQueueLimit || queued_bytes_ + msg.size() > kEventQueueBytes);
    };
    if (full()) {
      // The page has stopped taking events (hung or busy): keep the newest.
      while (full()) {
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
      }
      if (!warned_) {
        warned_ = true;
        velk::log::warn(kTarget, "web view is not taking events; dropping the oldest");
      }
    }
    queued_bytes_ += msg.size();
    queue_.push_back(std::move(msg));
    if (!scheduled_) {
      scheduled_ = true;
      w = window_;
    }
  }
  if (w != nullptr) {
    // window_ is cleared on the GTK thread only, so checking it there is enough.
    on_gtk_thread([w, self = shared_from_this()] {
      if (self->window_ != nullptr) w->flush_events();
    });
  }
}

void Window::schedule_flush_if_pending() {
  g_idle_add(
      [](gpointer data) -> gboolean {
        static_cast<Window*>(data)->flush_events();
        return G_SOURCE_REMOVE;
      },
      this);
}

// ---- our scheme: the embedded interface ----

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = resolve_asset(path != nullptr ? path : "/");
  std::optional<std::string> bytes = asset ? decompress(*asset) : std::nullopt;
  if (!bytes) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* owned = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// ---- calls from the page ----

// Success resolves the page's promise with the answer's JSON text; failure rejects it with the
// error text unchanged.
void answer_page(WebKitScriptMessageReply* reply, JSCContext* ctx, const Answer& a) {
  if (a.ok) {
    JSCValue* v = jsc_value_new_string(ctx, a.text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(reply, a.text.c_str());
  }
}

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  JSCContext* ctx = jsc_value_get_context(value);
  auto answer_now = [&](const Answer& a) { answer_page(reply, ctx, a); };
  if (!w->page_is_ours()) {
    answer_now(Answer::error("calls are accepted from the application's own content only"));
    return TRUE;
  }
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
  } else {
    char* s = jsc_value_to_json(value, 0);
    if (s != nullptr) text = s;
    g_free(s);
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  invoke_window_call(w->router, std::move(text), [reply, ctx](Answer a) {
    on_gtk_thread([reply, ctx, a = std::move(a)] {
      answer_page(reply, ctx, a);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  });
  return TRUE;
}

// Only our own content is shown: other navigations go nowhere, new windows are not opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    const std::string_view u = uri != nullptr ? uri : "";
    if (!u.starts_with("brask://localhost/") && u != "about:blank") {
      velk::log::warn(kTarget, "refused navigation to {}", u);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// ---- dialogs ----

class DesktopShell : public Shell {
 public:
  explicit DesktopShell(Window* w) : window_(w) {}
  void open_dialog(std::string options, Reply reply) override { show(std::move(options), std::move(reply), false); }
  void save_dialog(std::string options, Reply reply) override { show(std::move(options), std::move(reply), true); }
  void request_exit() override {
    on_gtk_thread([w = window_] { w->request_exit(); });
  }

 private:
  // The dialog opens from an idle callback and answers from its "response" signal: never a
  // nested main loop inside the web view's message handler.
  struct Pending {
    Reply reply;
    bool multiple = false;
  };

  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    std::string answer = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
      if (pending->multiple) {
        nlohmann::json list = nlohmann::json::array();
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* it = files; it != nullptr; it = it->next) {
          list.push_back(static_cast<char*>(it->data));
          g_free(it->data);
        }
        g_slist_free(files);
        answer = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
        answer = json_string(name);
        g_free(name);
      }
    }
    g_object_unref(dialog);
    pending->reply(Answer::value(std::move(answer)));
  }

  void show(std::string options_json, Reply reply, bool save) {
    auto* task = new std::function<void()>([w = window_, options_json = std::move(options_json),
                                            reply = std::move(reply), save] {
      nlohmann::json o = nlohmann::json::parse(options_json, nullptr, false);
      if (o.is_object() && o.contains("options") && o["options"].is_object()) o = o["options"];
      if (!o.is_object()) o = nlohmann::json::object();
      auto text = [&](const char* key) -> std::string {
        return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
      };
      const bool multiple = !save && o.value("multiple", false) == true;
      const bool directory = !save && o.value("directory", false) == true;
      const std::string title = text("title");
      GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          title.empty() ? (save ? "Save" : "Open") : title.c_str(), GTK_WINDOW(w->window), action, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_select_multiple(chooser, multiple);
      if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (o.contains("filters") && o["filters"].is_array()) {
        for (const auto& f : o["filters"]) {
          if (!f.is_object()) continue;
          GtkFileFilter* filter = gtk_file_filter_new();
          gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
          if (f.contains("extensions") && f["extensions"].is_array()) {
            for (const auto& e : f["extensions"]) {
              if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
            }
          }
          gtk_file_chooser_add_filter(chooser, filter);
        }
      }
      const std::string default_path = text("defaultPath");
      if (!default_path.empty()) {
        const std::filesystem::path p(default_path);
        if (save) {
          if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
          gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else if (std::filesystem::is_directory(p)) {
          gtk_file_chooser_set_current_folder(chooser, p.c_str());
        }
      }
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
      auto* pending = new Pending{reply, multiple};
      g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  Window* window_;
};

void take_screenshot(Window* w) {
  if (w->shot_taken) return;
  w->shot_taken = true;
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Window*>(data);
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        if (surface != nullptr) {
          cairo_surface_write_to_png(surface, w->options.screenshot_path.c_str());
          cairo_surface_destroy(surface);
          // The document's own title shows that the embedded interface, not an error page, loaded.
          const char* title = webkit_web_view_get_title(w->view);
          std::printf("screenshot %s window %dx%d title \"%s\"\n", w->options.screenshot_path.c_str(), width, height,
                      title != nullptr ? title : "");
        } else {
          std::printf("screenshot failed: %s\n", err != nullptr ? err->message : "unknown");
          if (err != nullptr) g_error_free(err);
        }
        std::fflush(stdout);
        w->request_exit();
      },
      w);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event != WEBKIT_LOAD_FINISHED || w->options.screenshot_path.empty()) return;
  if (!w->options.screenshot_script.empty()) {
    // After the interface's own start-up has had its turn. The script says it is done by setting the
    // page title: the picture follows a moment later (or after a generous limit, whatever the title).
    g_timeout_add(
        500,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Window*>(data);
          g_signal_connect(w->view, "notify::title", G_CALLBACK(+[](WebKitWebView*, GParamSpec*, gpointer data) {
                             g_timeout_add(
                                 300,
                                 [](gpointer data) -> gboolean {
                                   take_screenshot(static_cast<Window*>(data));
                                   return G_SOURCE_REMOVE;
                                 },
                                 data);
                           }),
                           w);
          const std::string& js = w->options.screenshot_script;
          webkit_web_view_evaluate_javascript(w->view, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        w);
    g_timeout_add(
        20000,
        [](gpointer data) -> gboolean {
          take_screenshot(static_cast<Window*>(data));
          return G_SOURCE_REMOVE;
        },
        w);
    return;
  }
  // Give the interface's scripts a moment to render.
  g_timeout_add(
      2000,
      [](gpointer data) -> gboolean {
        take_screenshot(static_cast<Window*>(data));
        return G_SOURCE_REMOVE;
      },
      w);
}

gboolean on_exit_signal(gpointer data) {
  static_cast<Window*>(data)->request_exit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::string webkitgtk_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (wl != nullptr && *wl != '\0');
}

int run_desktop(Router& router, const DesktopOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "brask-one-app: cannot open the display\n");
    return 1;
  }
  Window w(router, options);
  w.events = std::make_shared<WindowEvents>(&w);

  const std::string cache_dir = (std::filesystem::path(options.data_dir) / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", options.data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme, nullptr, nullptr);
  // Secure and CORS-enabled, or the interface's module scripts do not load from our scheme.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::brask", G_CALLBACK(on_call), &w);
  // Lets the page tell the two front ends apart before its first call, and learn what it cannot ask.
  WebKitUserScript* marker =
      webkit_user_script_new(options.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, marker);
  webkit_user_script_unref(marker);

  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), std::string(kProductName).c_str());
  gtk_window_set_role(GTK_WINDOW(w.window), std::string(kMainWindowLabel).c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), 1440, 900);
  GdkGeometry hints{};
  hints.min_width = 1080;
  hints.min_height = 680;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Window*>(data)->request_exit();
                     return TRUE;
                   }),
                   &w);
  g_unix_signal_add(SIGINT, on_exit_signal, &w);
  g_unix_signal_add(SIGTERM, on_exit_signal, &w);

  router.set_shell(std::make_shared<DesktopShell>(&w));
  router.events().add(w.events);

  webkit_web_view_load_uri(w.view, kStartUrl);
  gtk_widget_show_all(w.window);
  gtk_main();

  router.events().remove(w.events.get());
  w.events->detach();
  return 0;
}

}  // namespace velk::app
