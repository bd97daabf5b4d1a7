// The real window under a display (Xvfb in CI): the test page through the app scheme, the
// bridge's round trips, an event from a worker thread, and a screenshot as an artefact; then
// the program's own page starting against the back end.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "core/json.hpp"
#include "profile/profile.hpp"
#include "shell/assets.hpp"
#include "shell/window.hpp"
#include "support/sandbox.hpp"
#include "support/test_page.hpp"

namespace tovik {
namespace {

using test::Sandbox;

// Scripts run in the view one asynchronous call at a time on the main loop; every wait is a
// bounded poll, so that a page that never gets there fails the test instead of hanging it.
class ViewScript {
 public:
  std::vector<std::string> failures;
  bool shot_taken = false;

 protected:
  using Then = std::function<void(std::string)>;

  void js(const char* body, GVariant* args, Then then) {
    then_ = std::move(then);
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, args, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer self_ptr) {
          auto* self = static_cast<ViewScript*>(self_ptr);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            self->failures.push_back(std::string("script failed: ") + (err ? err->message : "?"));
            if (err) g_error_free(err);
            return self->finish();
          }
          char* s = jsc_value_to_string(v);
          std::string text = s ? s : "";
          g_free(s);
          g_object_unref(v);
          // The continuation may start the next call, which replaces then_.
          auto then = std::move(self->then_);
          then(std::move(text));
        },
        this);
  }

  // Runs `body` every `every_ms` until `done` holds for its answer, then hands that on.
  void poll(std::string body, std::function<bool(const std::string&)> done, Then then, std::string what,
            int limit = 400, unsigned every_ms = 25) {
    auto state = std::make_shared<Poll>(Poll{std::move(body), std::move(done), std::move(then), std::move(what),
                                             limit, every_ms, 0});
    poll_once(state);
  }

  // Two animation frames first: the page has been painted when the snapshot is taken.
  void snapshot(std::filesystem::path file, std::function<void()> then) {
    shot_ = std::move(file);
    after_shot_ = std::move(then);
    js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return '';", nullptr,
       [this](std::string) {
         webkit_web_view_get_snapshot(
             view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
             +[](GObject* src, GAsyncResult* res, gpointer self_ptr) {
               auto* self = static_cast<ViewScript*>(self_ptr);
               cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
               if (surface) {
                 std::filesystem::create_directories(self->shot_.parent_path());
                 self->shot_taken = cairo_surface_write_to_png(surface, self->shot_.c_str()) == CAIRO_STATUS_SUCCESS;
                 cairo_surface_destroy(surface);
               }
               auto then = std::move(self->after_shot_);
               then();
             },
             this);
       });
  }

  void finish() { gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view_)))); }

  WebKitWebView* view_ = nullptr;

 private:
  struct Poll {
    std::string body;
    std::function<bool(const std::string&)> done;
    Then then;
    std::string what;
    int limit;
    unsigned every_ms;
    int count;
  };

  void poll_once(std::shared_ptr<Poll> p) {
    js(p->body.c_str(), nullptr, [this, p](std::string text) {
      if (p->done(text)) return p->then(std::move(text));
      if (++p->count > p->limit) {
        failures.push_back(p->what + ": " + text);
        return finish();
      }
      struct Later {
        ViewScript* self;
        std::shared_ptr<Poll> p;
      };
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, p->every_ms,
          +[](gpointer data) {
            auto* l = static_cast<Later*>(data);
            l->self->poll_once(l->p);
            return G_SOURCE_REMOVE;
          },
          new Later{this, p}, [](gpointer data) { delete static_cast<Later*>(data); });
    });
  }

  Then then_;
  std::filesystem::path shot_;
  std::function<void()> after_shot_;
};

// One run of the window with a fresh data folder in its own sandbox.
struct WindowRun {
  Sandbox box;
  App app;
  SetupOptions setup;
  WindowHooks hooks;

  explicit WindowRun(const AssetTable& page) {
    // A private home, and only here: WebKit's sandbox cannot make namespaces in a container.
    ::setenv("HOME", (box / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (box / "home/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (box / "home/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (box / "home/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", box.root().c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("WEBKIT_A11Y_BUS_ADDRESS", "", 1);
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    app.context = build_app_context(page);
    app.key = make_run_key().value();
    setup.folders = {box / "home/data/Tovik", box / "home/data/app.tovik.modmanager"};
    // Nothing leaves the machine: every connection goes to a closed loopback port.
    setup.http.connect_to = {"::127.0.0.1:1"};
  }

  [[nodiscard]] std::filesystem::path data_dir() const { return box / "home/data/Tovik"; }
  int run() { return run_window(app, setup, hooks); }
};

std::filesystem::path artifact(std::string_view name) {
  return std::filesystem::path(TOVIK_SOURCE_DIR) / "test-artifacts" / name;
}

// One call through window.tovikBridge and the answer the page must see.
struct Step {
  std::string command;
  std::string args;
  bool ok;
  std::string answer;  // compact JSON; empty: any
};

// Walks the stand-in page through the steps, an event from a worker thread, calls that must
// be refused, navigation away and the policy.
class Driver : public ViewScript {
 public:
  Driver(App& app, std::vector<Step> steps) : app_(app), steps_(std::move(steps)) {}

  void start(WebKitWebView* view) {
    view_ = view;
    uri_ = webkit_web_view_get_uri(view);
    next_step();
  }

  std::string uri_;
  std::string events;
  std::string policy;

 private:
  void next_step() {
    if (index_ == steps_.size()) return emit_from_worker();
    const Step& s = steps_[index_];
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "command", "s", s.command.c_str());
    g_variant_dict_insert(&d, "args", "s", s.args.c_str());
    // The answer is polled for, so that a lost answer fails the test instead of hanging it.
    js("window.__answer = undefined; window.tovikBridge.invoke(command, JSON.parse(args)).then("
       "v => { window.__answer = JSON.stringify({ok: true, v}); },"
       "e => { window.__answer = JSON.stringify({ok: false, v: e}); }); return '';",
       g_variant_dict_end(&d), [this](std::string) {
         poll("return window.__answer ?? '';", [](const std::string& t) { return !t.empty(); },
              [this](std::string t) { step_answered(std::move(t)); }, "no answer to " + steps_[index_].command);
       });
  }

  void step_answered(std::string text) {
    const Step& s = steps_[index_++];
    auto got = json::parse(text);
    if (!got || (*got)["ok"] != s.ok || (!s.answer.empty() && json::compact((*got)["v"]) != s.answer)) {
      failures.push_back(s.command + " answered " + text);
    }
    next_step();
  }

  void emit_from_worker() {
    // Events come from worker threads; the window must hand them to the main thread.
    std::thread([this] { emit_progress(*app_.state, "Test progress", 3, 7); }).join();
    poll("return JSON.stringify(window.tovikEvents);",
         [](const std::string& t) { return t.find("\"progress\"") != std::string::npos; },
         [this](std::string t) {
           events = std::move(t);
           navigate_away();
         },
         "no progress event reached the page");
  }

  void navigate_away() {
    // Calls without the run's key must change nothing: the final profile count shows it.
    js("const post = m => window.webkit.messageHandlers.tovik.postMessage(JSON.stringify(m));"
       "const args = JSON.stringify({name: 'Obcy'});"
       "post({key: '0'.repeat(20), id: 'f1', command: 'create_profile', args});"
       "post({id: 'f2', command: 'create_profile', args});"
       "window.location.href = 'https://example.org/'; window.open('https://example.org/'); return 'ok';", nullptr,
       [this](std::string) { check_policy(); });
  }

  void check_policy() {
    // The policy from the response headers is in force: an inline script and a fetch to a
    // loopback address are refused, the page's own files are not.
    js("const seen = [];"
       "document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));"
       "const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.append(s);"
       "try { await fetch('http://127.0.0.1:9/'); } catch {}"
       "const own = await fetch('/assets/test-page.css').then(r => r.status, () => 0);"
       "await new Promise(r => setTimeout(r, 50));"
       "return JSON.stringify({inline: window.__inline ?? null, own, seen, href: location.href});",
       nullptr, [this](std::string text) {
         policy = std::move(text);
         snapshot(artifact("window.png"), [this] { finish(); });
       });
  }

  App& app_;
  std::vector<Step> steps_;
  size_t index_ = 0;
};

TEST(Window, PageTalksToTheBackEndThroughTheBridge) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under xvfb-run)";
  WindowRun run(tovik_test_page_assets());
  test::LanguageScope polish(false);

  Driver driver(run.app, {
                             {"list_profiles", "{}", true, "[]"},
                             {"create_profile", R"({"name":"  Mój profil  "})", true, ""},
                             {"rename_profile", R"({"id":"nope/..","name":"x"})", false, R"("Nieprawidłowe ID profilu")"},
                             {"set_language", R"({"lang":"en"})", true, "null"},
                             {"no_such_command", "{}", false, R"("Command no_such_command not found")"},
                             {"set_language", "{}", false, ""},
                             {"shell_open_url", R"({"url":"file:///etc/passwd"})", false, ""},
                             // No session bus here: nothing is shown, and the answer says so.
                             {"shell_notify", R"({"title":"Tovik","body":"hello"})", true, "false"},
                         });
  std::string title;
  int width = 0, height = 0;
  run.hooks.on_page_loaded = [&](void* view) {
    GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
    title = gtk_window_get_title(window);
    gtk_window_get_default_size(window, &width, &height);
    driver.start(WEBKIT_WEB_VIEW(view));
  };

  EXPECT_EQ(run.run(), 0);
  for (const auto& f : driver.failures) ADD_FAILURE() << f;
  // The window opens with the built-in configuration's title and size.
  EXPECT_EQ(title, "Tovik");
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 780);
  EXPECT_EQ(driver.uri_, "tovik://app/index.html");
  EXPECT_TRUE(english());
  EXPECT_NE(driver.events.find(R"({"name":"progress","payload":{"label":"Test progress","done":3,"total":7}})"),
            std::string::npos)
      << driver.events;
  EXPECT_EQ(driver.policy,
            R"({"inline":null,"own":200,"seen":["script-src-elem","connect-src"],"href":"tovik://app/index.html"})");
  EXPECT_TRUE(driver.shot_taken);
  EXPECT_TRUE(std::filesystem::is_directory(run.data_dir() / "cache"));
  auto profiles = list_profiles(run.data_dir());
  ASSERT_TRUE(profiles.has_value());
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ(profiles->front().name, "Mój profil");
}

// Counts the policy's refusals from the first document on, before any of the page's scripts.
constexpr const char* kViolationRecorder = R"JS(
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', e =>
    window.__violations.push(e.effectiveDirective + ' ' + (e.blockedURI || 'inline')));
)JS";

// Waits until the program's page has started against the back end: its header names the
// profile it creates on a first start.
class AppPageProbe : public ViewScript {
 public:
  std::string started;     // what the page showed once started
  std::string violations;  // JSON list of refusals

  void start(WebKitWebView* view) {
    view_ = view;
    // Generous: a sanitizer build starts the page slowly.
    poll("const h = document.querySelector('header.header h1');"
         "return JSON.stringify({title: h ? h.textContent : null,"
         " sidebar: !!document.querySelector('aside.sidebar'),"
         " tabs: [...document.querySelectorAll('nav.tabs .tab')].map(t => t.textContent.trim())});",
         [](const std::string& t) { return t.find(R"("title":null)") == std::string::npos; },
         [this](std::string t) {
           started = std::move(t);
           snapshot(artifact("window-app.png"), [this] { read_violations(); });
         },
         "the page did not show a profile", 1200, 50);
  }

 private:
  void read_violations() {
    js("return JSON.stringify(window.__violations ?? null);", nullptr, [this](std::string t) {
      violations = std::move(t);
      finish();
    });
  }
};

// Whether the program embeds its built page rather than the tests' stand-in page.
bool embeds_built_page() {
  const Asset* own = find_asset(embedded_assets(), "/index.html");
  const Asset* stand_in = find_asset(tovik_test_page_assets(), "/index.html");
  if (!own) return false;
  auto a = decompress_asset(*own);
  auto b = stand_in ? decompress_asset(*stand_in) : Result<std::string>(std::string());
  return a && b && *a != *b;
}

TEST(Window, ProgramPageStartsWithItsFirstProfile) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under xvfb-run)";
  if (!embeds_built_page()) {
    GTEST_SKIP() << "this build embeds only the stand-in page: dist/index.html was not built "
                    "(configure with TOVIK_BUILD_PAGE=ON and npm available)";
  }
  WindowRun run(embedded_assets());
  test::LanguageScope polish(false);

  AppPageProbe probe;
  run.hooks.on_view_created = [](void* view) {
    // With no stored language the page follows the system's; the sandbox's C locale would
    // read as en-US, so the system here prefers Polish.
    static const char* const polish_first[] = {"pl-PL", nullptr};
    webkit_web_context_set_preferred_languages(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)), polish_first);
    WebKitUserScript* script =
        webkit_user_script_new(kViolationRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), script);
    webkit_user_script_unref(script);
  };
  run.hooks.on_page_loaded = [&](void* view) { probe.start(WEBKIT_WEB_VIEW(view)); };

  EXPECT_EQ(run.run(), 0);
  for (const auto& f : probe.failures) ADD_FAILURE() << f;
  EXPECT_EQ(probe.started, R"({"title":"Mój profil","sidebar":true,"tabs":["Mody","Przeglądaj","Synchronizacja"]})");
  EXPECT_EQ(probe.violations, "[]");
  EXPECT_TRUE(probe.shot_taken);
  auto profiles = list_profiles(run.data_dir());
  ASSERT_TRUE(profiles.has_value());
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ(profiles->front().name, "Mój profil");
}

// Clicks the owner's code in the Sync tab with a real pointer press (a script's click is no
// user gesture, and the clipboard only takes text from one), then reads what the desktop's
// clipboard holds and which notice the page showed.
class CopyProbe : public ViewScript {
 public:
  std::string clipboard;  // what the desktop's clipboard holds afterwards
  std::string notice;     // the page's notices afterwards

  void start(WebKitWebView* view) {
    view_ = view;
    poll(
        "const tab = document.querySelectorAll('nav.tabs .tab')[2];"
        "if (tab && tab.getAttribute('aria-current') !== 'page') tab.click();"
        "const b = document.querySelector('.code-button');"
        "if (!b) return '';"
        "const r = b.getBoundingClientRect();"
        "return JSON.stringify([Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]);",
        [](const std::string& t) { return !t.empty(); }, [this](std::string t) { click(std::move(t)); },
        "the Sync tab showed no code", 1200, 50);
  }

 private:
  void click(std::string at) {
    auto xy = json::parse(at);
    if (!xy || !xy->is_array() || xy->size() != 2) {
      failures.push_back("no position: " + at);
      return finish();
    }
    const double x = (*xy)[0].get<double>();
    const double y = (*xy)[1].get<double>();
    GtkWidget* widget = GTK_WIDGET(view_);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget))));
      int root_x = 0;
      int root_y = 0;
      gdk_window_get_root_coords(event->button.window, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
      event->button.x_root = root_x;
      event->button.y_root = root_y;
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    poll(
        "return [...document.querySelectorAll('.toast')].map(t => t.textContent.trim()).join(' | ');",
        [](const std::string& t) { return !t.empty(); },
        [this](std::string t) {
          notice = std::move(t);
          read_clipboard();
        },
        "no notice after the click", 200, 25);
  }

  void read_clipboard() {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* text, gpointer self_ptr) {
          auto* self = static_cast<CopyProbe*>(self_ptr);
          self->clipboard = text ? text : "";
          self->finish();
        },
        this);
  }
};

TEST(Window, ProgramPageCopiesTheProfileCodeToTheClipboard) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under xvfb-run)";
  if (!embeds_built_page()) GTEST_SKIP() << "this build embeds only the stand-in page";
  WindowRun run(embedded_assets());
  test::LanguageScope polish(false);

  // An owner's profile; its sync server is unreachable, which the tab shows but copying ignores.
  run.box.write("home/data/Tovik/profiles/owner-1/profile.json",
                R"({"id": "owner-1", "name": "Friday Raid", "createdAt": "2026-05-01T10:00:00Z",
    "mods": [], "sync": {"server": "https://sync.tovik.test", "code": "K7QM4RZ2", "role": "owner", "revision": 3}})");
  run.box.write("home/data/Tovik/settings.json", R"({"language": "pl", "lastProfile": "owner-1"})");

  CopyProbe probe;
  run.hooks.on_page_loaded = [&](void* view) { probe.start(WEBKIT_WEB_VIEW(view)); };

  EXPECT_EQ(run.run(), 0);
  for (const auto& f : probe.failures) ADD_FAILURE() << f;
  EXPECT_EQ(probe.notice, "Skopiowano kod");
  EXPECT_EQ(probe.clipboard, "K7QM4RZ2");
}

}  // namespace
}  // namespace tovik
