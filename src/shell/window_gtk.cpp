// The desktop window: GTK 3 with a WebKitGTK view. The page comes from the embedded assets
// through the "tovik" URI scheme (no socket); commands come through the "tovik" script
// message handler with the run's key; answers and events go back through one ordered
// queue on the main thread, passed as arguments to a function of the injected script.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <deque>
#include <iostream>
#include <mutex>

#include "core/json.hpp"
#include "shell/channel.hpp"
#include "shell/window.hpp"

namespace tovik {

namespace {

constexpr const char* kScheme = "tovik";
constexpr std::string_view kAppPrefix = "tovik://app/";

// Null answers false, which covers a view that has no address yet. The comparison is byte for
// byte.
bool is_app_uri(const char* uri) { return uri && std::string_view(uri).starts_with(kAppPrefix); }

// The bridge object of docs/bridge.md. The key lives only in this closure.
std::string bridge_script(const std::string& key) {
  // The key is inserted as a JSON string, so quotes and backslashes in it cannot end the literal
  // early. `args` is stringified on its own and then again inside the message, which is why
  // message_cb expects it as a string. Each call takes the next id ("1", "2", ...) and waits in
  // `pending`; its answer removes the entry, so a second answer with the same id is ignored. For
  // an event, `id` holds the event's name. Data that does not parse as JSON is handed on as plain
  // text.
  return R"JS((() => {
  const key = )JS" + json::compact(json::Value(key)) + R"JS(;
  const channel = window.webkit.messageHandlers.tovik;
  const pending = new Map();
  const listeners = [];
  let next = 1;
  const receive = (kind, id, data) => {
    let value;
    try { value = JSON.parse(data); } catch { value = data; }
    if (kind !== 'event') {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (kind === 'ok') call.resolve(value); else call.reject(value);
      return;
    }
    for (const listener of listeners) {
      try { listener(id, value); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__tovikReceive', { value: receive });
  const bridge = Object.freeze({
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        let text;
        try { text = JSON.stringify(args ?? {}); } catch (e) { reject(String(e)); return; }
        const id = String(next++);
        pending.set(id, { resolve, reject });
        channel.postMessage(JSON.stringify({ key, id, command: String(command), args: text }));
      });
    },
    listen(handler) {
      if (typeof handler === 'function') listeners.push(handler);
    },
  });
  Object.defineProperty(window, 'tovikBridge', { value: bridge, enumerable: true });
})();)JS";
}

struct Outgoing {
  bool reply;        // an answer (else an event)
  std::string name;  // the call's id, or the event's name
  // Read for answers only: it picks between resolving and rejecting the call. Events set it to
  // true and deliver ignores it.
  bool ok;
  std::string json;
};

class Window;

// Answers and events from any thread, delivered in order on the main thread.
class MainQueue : public EventSink, public std::enable_shared_from_this<MainQueue> {
 public:
  // The name is copied into the entry, because delivery happens after this call has returned and
  // the view may no longer point at valid text.
  void emit(std::string_view event, std::string payload) override {
    push({false, std::string(event), true, std::move(payload)});
  }
  // At most one idle callback is outstanding: three pushes before the main loop gets round to it
  // make one callback that delivers all three in order. That callback holds its own shared_ptr, so
  // the queue lives until it has run; this needs the queue to be owned by a shared_ptr already, as
  // Window makes it.
  void push(Outgoing o) {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(o));
    // The callback already scheduled has not yet emptied the queue, so it will take this entry
    // too.
    if (scheduled_) return;
    scheduled_ = true;
    // Always later, never inline: a synchronous answer is pushed on the main thread itself.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain_cb, new std::shared_ptr<MainQueue>(shared_from_this()),
                    [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  }
  // Entries drained while no view is attached are dropped, not kept for later. Call this and
  // detach on the main thread only, since view_ is not under the lock.
  void attach(WebKitWebView* view) { view_ = view; }
  void detach() { view_ = nullptr; }

 private:
  static gboolean drain_cb(gpointer p) {
    (*static_cast<std::shared_ptr<MainQueue>*>(p))->drain();
    // One shot: drain has cleared scheduled_, so the next push adds a new source.
    return G_SOURCE_REMOVE;
  }
  // Taking the entries and clearing scheduled_ happen under one lock. Were the flag cleared later,
  // a push in between would see it still set, schedule nothing and leave its entry waiting until
  // some other push.
  void drain() {
    std::deque<Outgoing> batch;
    {
      std::lock_guard lk(m_);
      batch.swap(queue_);
      scheduled_ = false;
    }
    // Delivered outside the lock, so other threads can push meanwhile; what they add goes into the
    // next batch.
    for (auto& o : batch) deliver(o);
  }
  void deliver(const Outgoing& o) {
    if (!view_) return;
    GVariantDict dict;
    // The three keys become the parameter names that the function body below uses, so a key and
    // its use in `body` must change together. The values travel as arguments and never become
    // script source, so they need no escaping. GVariant strings must be valid UTF-8.
    g_variant_dict_init(&dict, nullptr);
    // Strings only: the call takes no boolean arguments.
    g_variant_dict_insert(&dict, "kind", "s", !o.reply ? "event" : o.ok ? "ok" : "error");
    g_variant_dict_insert(&dict, "id", "s", o.name.c_str());
    g_variant_dict_insert(&dict, "data", "s", o.json.c_str());
    // The check makes this a no-op in a document where the injected script has not run.
    static constexpr const char* body = "if (window.__tovikReceive) window.__tovikReceive(kind, id, data);";
    // The length -1 means the body ends at its NUL. No world is named, so it runs in the page's
    // default one, where bridge_script defined __tovikReceive. No callback is given: a failure in
    // the page is not reported back. The call takes over the dictionary's floating reference.
    webkit_web_view_call_async_javascript_function(view_, body, -1, g_variant_dict_end(&dict), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }

  // Guards queue_ and scheduled_, which any thread may touch through push.
  std::mutex m_;
  std::deque<Outgoing> queue_;
  bool scheduled_ = false;
  WebKitWebView* view_ = nullptr;  // main thread only
};

// Owns the GTK application and does its work in callbacks on the main thread. run starts the loop,
// activate builds the window and loads the page, serve_cb feeds it files, and message_cb passes
// its commands to handle_call, with this object as the shell services. The signal handlers hold a
// bare `this`, so the object must stay in place until the loop has ended.
class Window : public ShellServices {
 public:
  Window(App& app, const SetupOptions& setup, const WindowHooks& hooks)
      : app_(app), setup_(setup), hooks_(hooks), queue_(std::make_shared<MainQueue>()) {
    // Set before activate calls setup_app, so events emitted during set-up already have a sink.
    // The app shares ownership, so the queue can outlive this window.
    app_.events = queue_;
  }

  int run() {
    // Non-unique: a second process opens its own window instead of activating the first one's.
    gtk_app_ = gtk_application_new(app_.context.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<Window*>(self)->activate();
                     }),
                     this);
    // SIGTERM and SIGINT close the window as its close button does. Once the loop has ended they
    // take their default action again: one more while the back end stops ends the process.
    const guint on_term = g_unix_signal_add(SIGTERM, &Window::close_cb, this);
    const guint on_int = g_unix_signal_add(SIGINT, &Window::close_cb, this);
    // No command-line arguments are passed on, so GTK does not try to interpret the program's own
    // options.
    int status = g_application_run(G_APPLICATION(gtk_app_), 0, nullptr);
    // close_cb keeps its sources alive, so they have to be removed by id here; they point at this
    // object.
    g_source_remove(on_term);
    g_source_remove(on_int);
    // The app still holds the queue and other threads may go on pushing. Without a view, deliver
    // drops what they send.
    queue_->detach();
    g_object_unref(gtk_app_);
    // A failed set-up leaves the loop through g_application_quit, which by itself gives status 0;
    // exit_status_ carries the failure out.
    return exit_status_ ? exit_status_ : status;
  }

  // Shell services (main thread).
  void open_dialog(bool folder, const std::string& title, Respond respond) override {
    // Returns as soon as the dialog is shown; the answer comes later through the "response"
    // signal. The native chooser is not a widget in the window's tree, so the reference made here
    // keeps it alive until the handler drops it.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window_),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (!folder) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, "Mod (.dll, .zip)");
      // The patterns are case-sensitive, so each letter lists both cases: "Mod.DLL" and "mod.dll"
      // both match.
      gtk_file_filter_add_pattern(filter, "*.[dD][lL][lL]");
      gtk_file_filter_add_pattern(filter, "*.[zZ][iI][pP]");
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    // The callback moves to the heap and belongs to the dialog, which deletes it when it is itself
    // destroyed.
    auto* pending = new Respond(std::move(respond));
    g_object_set_data_full(G_OBJECT(dialog), "respond", pending, [](gpointer p) { delete static_cast<Respond*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer) {
                       auto* respond = static_cast<Respond*>(g_object_get_data(G_OBJECT(d), "respond"));
                       // Cancelling is a successful answer of JSON null, not an error. A choice
                       // without a local path gives no file name and ends the same way. A chosen
                       // /tmp/a.zip is answered as the JSON string "/tmp/a.zip".
                       std::string answer = "null";
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           answer = json::compact(json::Value(std::string(path)));
                           g_free(path);
                         }
                       }
                       (*respond)({true, answer});
                       // Must come after the answer: dropping the last reference also deletes
                       // `respond`.
                       g_object_unref(d);
                     }),
                     nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // False means that nothing could be shown; it is not reported as an error.
  Result<bool> notify(const std::string& title, const std::string& body) override {
    // Without a session bus nobody would show it.
    if (!g_application_get_dbus_connection(G_APPLICATION(gtk_app_))) return false;
    GNotification* n = g_notification_new(title.c_str());
    g_notification_set_body(n, body.c_str());
    // No id is given, so a new notification does not replace an earlier one.
    g_application_send_notification(G_APPLICATION(gtk_app_), nullptr, n);
    g_object_unref(n);
    return true;
  }

  Status open_url(const std::string& url) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return gerror(err);
    return {};
  }

  // With a session bus this answers success once the request is sent, before the file manager has
  // replied. A later failure falls back to opening the folder, and the outcome of that is
  // discarded.
  Status reveal(const std::string& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    // ShowItems takes URIs, not paths; GFile does the escaping, so a space becomes %20.
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string item = uri;
    g_free(uri);
    // The desktop's file manager selects the item itself; without one, the folder opens.
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk_app_));
    if (!bus) return open_folder_of(path);
    // The "^as" format reads a string array up to its null entry, so the closing nullptr is
    // required.
    const char* items[] = {item.c_str(), nullptr};
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           +[](GObject* src, GAsyncResult* res, gpointer data) {
                             // A copy of the path, since the caller's string may be gone when the
                             // reply arrives. It is deleted on both outcomes.
                             auto* target = static_cast<std::string*>(data);
                             // Null on any error, such as no file manager owning the name or no
                             // reply within the 5000 ms limit.
                             GVariant* ok = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
                             if (ok) {
                               g_variant_unref(ok);
                             } else {
                               (void)open_folder_of(*target);
                             }
                             delete target;
                           },
                           new std::string(path));
    return {};
  }

  // Static, so that reveal's reply callback can use it without a Window. For /home/a/mod.zip it
  // opens /home/a; for the folder /home/a it opens that folder. A path that does not exist counts
  // as no directory, so its parent is tried.
  static Status open_folder_of(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    // A file is shown by opening the folder that holds it.
    if (g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr) != G_FILE_TYPE_DIRECTORY) {
      // The root has no parent; `file` then stays as it is. Otherwise the parent's reference
      // replaces the child's, so there is one to release below.
      if (GFile* parent = g_file_get_parent(file)) {
        g_object_unref(file);
        file = parent;
      }
    }
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* err = nullptr;
    bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
    g_free(uri);
    if (!ok) return gerror(err);
    return {};
  }

 private:
  // Takes over the error: the message is copied first, then the GError is freed, so callers must
  // not touch it afterwards.
  static Status gerror(GError* err) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fail(AppError::msg(text));
  }

  // GLib runs this from the main loop, not inside the signal handler itself, so GTK calls are
  // allowed here.
  static gboolean close_cb(gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    // window_ is null before activation and again after the window is destroyed; then there is
    // nothing to close and the application is told to quit.
    if (self->window_) {
      gtk_window_close(GTK_WINDOW(self->window_));
    } else {
      g_application_quit(G_APPLICATION(self->gtk_app_));
    }
    return G_SOURCE_CONTINUE;
  }

  void activate() {
    // "activate" can be emitted more than once; a repeat must not build a second window.
    if (window_) return;
    const auto& cfg = app_.context.config.window;

    // The scheme must be secure and CORS-enabled before the first view exists.
    // Ephemeral: the page keeps its state in memory and the program's files live only in
    // the data folder, so the web engine writes nothing to disk.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kScheme, &Window::serve_cb, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    window_ = gtk_application_window_new(gtk_app_);
    // Sets window_ back to null when GTK destroys the widget, which is what close_cb and the check
    // above rely on.
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_widget_destroyed), &window_);
    gtk_window_set_title(GTK_WINDOW(window_), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), int(cfg.width), int(cfg.height));
    GdkGeometry hints{};
    hints.min_width = int(cfg.min_width);
    hints.min_height = int(cfg.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_icon();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Only the top frame gets the script, so a nested frame never receives the key. Injection at
    // document start puts the bridge in place before the page's own scripts run.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(app_.key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The handler is connected before the name is registered, so no message can arrive unheard.
    // The signal's detail and the registered name must both match `messageHandlers.tovik` in the
    // script.
    g_signal_connect(content, "script-message-received::tovik", G_CALLBACK(&Window::message_cb), this);
    webkit_user_content_manager_register_script_message_handler(content, "tovik");

    // The context and the content manager can only be given at construction, hence g_object_new.
    // The view holds its own references, so the two made here are released next.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::policy_cb), this);
    // Answering null refuses a new view, so window.open yields no window.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&Window::permission_cb), this);
    g_signal_connect(view_, "show-notification", G_CALLBACK(&Window::notification_cb), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::load_cb), this);
    // The container takes over the view's floating reference, so the view is destroyed with the
    // window.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    queue_->attach(view_);

    // The window exists; the hook runs before the page can ask anything.
    if (auto r = setup_app(app_, setup_); !r) {
      // On failure the page is never requested: the status is recorded for run to return, and the
      // loop is told to end.
      std::cerr << kSetupFailed << kSetupHookFailed << r.error().detail() << "\n";
      exit_status_ = 1;
      g_application_quit(G_APPLICATION(gtk_app_));
      return;
    }
    if (hooks_.on_view_created) hooks_.on_view_created(view_);
    webkit_web_view_load_uri(view_, (std::string(kAppPrefix) + cfg.url).c_str());
  }

  // The icon is optional: each failed step leaves the window without it and reports nothing. The
  // PNG is decoded at the wanted size, rearranged to blue-green-red order, and passed through
  // icon_from_bgra before GTK gets it.
  void set_icon() {
    int w = 0, h = 0;
    if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DND, &w, &h)) w = h = 0;
    w = icon_dimension(w);
    h = icon_dimension(h);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    // Has to precede the first write, because the loader applies the size while decoding.
    gdk_pixbuf_loader_set_size(loader, w, h);
    const auto& png = app_.context.icon_png;
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    // close stands on the left so that it runs even after a failed write; a loader must be closed
    // before its last reference goes.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    // Borrowed from the loader, which is why the loader is released only at the very end.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loops below take w and h as the picture's real size and one byte per sample, so anything
    // else is skipped.
    if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_width(pixbuf) == w &&
        gdk_pixbuf_get_height(pixbuf) == h) {
      // Read as blue, green, red, alpha; a picture without alpha is opaque through its mask.
      int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
      bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
      const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
      // Both buffers hold four bytes a pixel, 4096 for a 32 by 32 icon. The mask stays all zero.
      std::vector<uint8_t> bgra(size_t(w) * h * 4), mask(size_t(w) * h * 4, 0);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // Rows are stepped by the stride, not by x times channels, because a row may end in
          // padding.
          const guint8* p = src + y * stride + x * channels;
          uint8_t* q = &bgra[(size_t(y) * w + x) * 4];
          // Red and blue change places: a pixel 10, 20, 30 without alpha becomes 30, 20, 10, 0.
          // p[3] is read only with alpha, as a three-channel pixel has no fourth byte.
          q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = alpha ? p[3] : 0;
        }
      }
      if (auto icon = icon_from_bgra(w, h, bgra, mask)) {
        // gdk_pixbuf_new_from_data neither copies nor frees the pixels, so they are kept in a
        // member for as long as the icon may be drawn.
        icon_pixels_ = std::move(icon->pixels);
        GdkPixbuf* made = gdk_pixbuf_new_from_data(icon_pixels_.data(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4,
                                                   nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window_), made);
        g_object_unref(made);
      }
    }
    g_object_unref(loader);
  }

  // Each request must be finished exactly once, with an error or with a response; otherwise the
  // page waits for it.
  static void serve_cb(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const Asset* asset = nullptr;
    if (is_app_uri(uri) && self->app_.context.assets) {
      asset = find_asset(*self->app_.context.assets, webkit_uri_scheme_request_get_path(request));
    }
    // A missing asset and one that fails to decompress share the error path below. Past it,
    // `asset` is known to be non-null.
    auto bytes = asset ? decompress_asset(*asset) : Result<std::string>(fail(AppError::msg(std::string("not found"))));
    if (!bytes) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().detail().c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    std::string type(content_type_for(asset->path));
    // The bytes are handed over without a copy. WebKit may read the stream after this function
    // returns, so the string is deleted only with the last reference to `data`.
    auto* owned = new std::string(std::move(*bytes));
    GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // These headers replace every other one, Content-Type included.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy(self->app_.context).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of `headers`, so they are not released here, unlike the three
    // objects below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
  }

  static void message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    // The handler names no sender: only the app's own page may call.
    if (!self->view_ || !is_app_uri(webkit_web_view_get_uri(self->view_))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge posts a string. Anything else is dropped without an answer, since there is no
    // call id to answer to.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto message = json::parse(text ? text : "");
    g_free(text);
    if (!message || !message->is_object()) return;
    // A missing field and one that is not a string both read as empty.
    auto field = [&](const char* key) -> std::string {
      auto it = message->find(key);
      return it != message->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Checked before the id or command is used. A refused message gets no answer, only a warning
    // in the log.
    if (!key_matches(self->app_.key, field("key"))) {
      g_warning("tovik: refused a command without the run's key");
      return;
    }
    std::string id = field("id");
    std::string command = field("command");
    auto args_it = message->find("args");
    // From here the id is known, so a malformed call is answered with an error and its promise
    // rejects instead of waiting.
    if (args_it == message->end() || !args_it->is_string()) {
      self->queue_->push({true, id, false, json::compact(json::Value(say("invalid args for command `{}`", {command})))});
      return;
    }
    std::string args = args_it->get<std::string>();
    // The reply may come late and from another thread. It holds neither the window nor a share in
    // the queue's life: if the queue is gone, the answer is dropped.
    std::weak_ptr<MainQueue> queue = self->queue_;
    handle_call(self->app_, self, command, args, [queue, id](Reply r) {
      if (auto q = queue.lock()) q->push({true, id, r.ok, std::move(r.json)});
    });
  }

  // TRUE means the decision has been made here; FALSE leaves it to WebKit's default handling.
  static gboolean policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Links, redirects and scripts cannot take the view away from the app's pages: an https
      // address is ignored and the current page stays.
      if (!is_app_uri(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // Notifications are the one permission granted; others, such as camera or location, are denied
  // without asking the user.
  static gboolean permission_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static gboolean notification_cb(WebKitWebView*, WebKitNotification* notification, gpointer self) {
    (void)static_cast<Window*>(self)->notify(webkit_notification_get_title(notification),
                                             webkit_notification_get_body(notification));
    // Tells WebKit that the notification has been dealt with, so it does not show one of its own.
    return TRUE;
  }

  static void load_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    // A reload finishes again, but the hook runs for the first finished load only.
    if (event != WEBKIT_LOAD_FINISHED || self->loaded_once_) return;
    self->loaded_once_ = true;
    if (self->hooks_.on_page_loaded) self->hooks_.on_page_loaded(view);
  }

  App& app_;
  // A reference, not a copy: the caller's options must last until the loop ends. The hooks, by
  // contrast, are copied.
  const SetupOptions& setup_;
  WindowHooks hooks_;
  std::shared_ptr<MainQueue> queue_;
  GtkApplication* gtk_app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Backing store of the window icon; do not resize or clear it while the icon is in use.
  std::vector<uint8_t> icon_pixels_;
  bool loaded_once_ = false;
  int exit_status_ = 0;
};

// Its initializer runs as the program starts and registers run_window; the comma expression merely
// gives the constant a value.
[[maybe_unused]] const bool kRegistered = (register_window_runner(&run_window), true);

}  // namespace

int run_window(App& app, const SetupOptions& setup, const WindowHooks& hooks) {
  // The checking form returns false when no display can be opened, where plain gtk_init would end
  // the process itself.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << kBuildFailed << ": " << kNoDisplay << "\n" << kNoDisplayHint << "\n";
    return 101;
  }
  // The Window is a temporary, destroyed at the end of this statement and so before the dispatcher
  // is stopped. The event queue lives on through app.events.
  int status = Window(app, setup, hooks).run();
  // The window is gone: the back end ends at a safe point before the process does.
  if (app.dispatcher) app.dispatcher->stop();
  return status;
}

}  // namespace tovik
