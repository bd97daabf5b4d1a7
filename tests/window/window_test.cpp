// The real window under a display (Xvfb in CI): the test page through the app scheme, the
// bridge's round trips, an event from a worker thread, and a screenshot as an artefact; then
// the program's own page starting against the back end, and a new player's first steps.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "install/mod_files.hpp"
#include "profile/profile.hpp"
#include "shell/assets.hpp"
#include "shell/window.hpp"
#include "support/sandbox.hpp"
#include "support/test_page.hpp"
#include "support/thunderstore_fixture.hpp"
#include "support/zip_writer.hpp"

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

  // A real pointer press and release at a point of the view: a user gesture, unlike a script's click().
  void press_at(double x, double y) {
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
    press_at((*xy)[0].get<double>(), (*xy)[1].get<double>());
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


// What the page does wrong, recorded from the first document on: policy refusals, uncaught
// errors and unhandled rejections.
constexpr const char* kProblemRecorder = R"JS(
  window.__problems = [];
  document.addEventListener('securitypolicyviolation', e =>
    window.__problems.push('policy: ' + e.effectiveDirective + ' ' + (e.blockedURI || 'inline')));
  window.addEventListener('error', e => window.__problems.push('error: ' + e.message));
  window.addEventListener('unhandledrejection', e => window.__problems.push('rejection: ' + String(e.reason)));
)JS";

// One screen of a walk through the page: `ready` is a script body that answers '' until the
// screen is there and then what it shows; `press` is a script expression for the element to
// press next (empty: the walk ends).
struct Screen {
  std::string name;
  std::string ready;
  std::string press;
};

// Walks the page screen by screen with real pointer presses, a snapshot of each screen.
class Walk : public ViewScript {
 public:
  explicit Walk(std::vector<Screen> screens) : screens_(std::move(screens)) {}

  std::vector<std::string> shown;  // what each screen showed when it was ready
  std::string problems;            // JSON list

  void start(WebKitWebView* view) {
    view_ = view;
    next();
  }

 private:
  void next() {
    if (index_ == screens_.size()) return read_problems();
    const Screen& s = screens_[index_];
    // Generous: installing downloads and unpacks three archives.
    poll(s.ready, [](const std::string& t) { return !t.empty(); },
         [this](std::string t) {
           shown.push_back(std::move(t));
           const Screen& s = screens_[index_];
           snapshot(artifact("window-journey-" + s.name + ".png"), [this] { press_next(); });
         },
         "screen " + s.name + " never came", 1200, 50);
  }

  void press_next() {
    const Screen& s = screens_[index_++];
    if (s.press.empty()) return next();
    const std::string where = "const el = " + s.press +
                              ";"
                              "if (!el) return '';"
                              "el.scrollIntoView({block: 'center'});"
                              "const r = el.getBoundingClientRect();"
                              "return JSON.stringify([r.x + r.width / 2, r.y + r.height / 2]);";
    const std::string name = s.name;
    js(where.c_str(), nullptr, [this, name](std::string at) {
      auto xy = json::parse(at);
      if (!xy || !xy->is_array() || xy->size() != 2) {
        failures.push_back("nothing to press on screen " + name + ": " + at);
        return finish();
      }
      press_at((*xy)[0].get<double>(), (*xy)[1].get<double>());
      next();
    });
  }

  void read_problems() {
    js("return JSON.stringify(window.__problems ?? null);", nullptr, [this](std::string t) {
      problems = std::move(t);
      finish();
    });
  }

  std::vector<Screen> screens_;
  size_t index_ = 0;
};

// A package in Thunderstore's list shape, its one version's archive served by the fixture.
json::Value listed_package(test::ThunderstoreFixture& site, const std::string& owner, const std::string& name,
                           const std::string& version, const std::string& description,
                           const std::vector<std::string>& deps, uint64_t downloads,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  test::ZipWriter zip;
  for (const auto& [path, text] : files) zip.add(path, text);
  const std::string url = site.add_archive(owner, name, version, zip.bytes());
  json::Value dependencies = json::Value::array();
  for (const auto& d : deps) dependencies.push_back(d);
  const std::string full = owner + "-" + name;
  return {{"name", name},
          {"full_name", full},
          {"owner", owner},
          {"package_url", "https://thunderstore.io/c/valheim/p/" + owner + "/" + name + "/"},
          {"date_updated", "2025-11-02T18:04:11.512000Z"},
          {"rating_score", 10},
          {"is_pinned", full == kBepInExPack},
          {"is_deprecated", false},
          {"has_nsfw_content", false},
          {"categories", json::Value::array({"Mods"})},
          {"versions", json::Value::array({{{"name", name},
                                            {"full_name", full + "-" + version},
                                            {"description", description},
                                            {"version_number", version},
                                            {"dependencies", dependencies},
                                            {"download_url", url},
                                            {"downloads", downloads},
                                            {"file_size", 1000}}})}};
}

// The mean brightness (0 black to 1 white) of a rectangle of a PNG picture; -1 when unreadable.
double mean_brightness(const std::filesystem::path& png, int x, int y, int w, int h) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
  double mean = -1;
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
      (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24)) {
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    double sum = 0;
    long count = 0;
    for (int row = std::max(y, 0); row < std::min(y + h, height); ++row) {
      const auto* pixel = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(row) * stride);
      for (int col = std::max(x, 0); col < std::min(x + w, width); ++col) {
        const uint32_t p = pixel[col];
        sum += (0.2126 * ((p >> 16) & 0xff) + 0.7152 * ((p >> 8) & 0xff) + 0.0722 * (p & 0xff)) / 255.0;
        ++count;
      }
    }
    if (count > 0) mean = sum / static_cast<double>(count);
  }
  cairo_surface_destroy(surface);
  return mean;
}

// Every file below `dir` left half-written: a temporary or partial download name.
std::vector<std::string> half_written(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp") || name.ends_with(".part")) out.push_back(e.path().string());
  }
  return out;
}

// The first steps of a new player in the real window: the first start makes the first
// profile, Browse lists the loopback Thunderstore, Install brings the mod with its
// dependencies and the loader pack, and the Mods tab shows them.
TEST(Window, FirstStepsInstallFromThunderstore) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under xvfb-run)";
  if (!embeds_built_page()) GTEST_SKIP() << "this build embeds only the stand-in page";
  test::ThunderstoreFixture site;
  const std::string bepinex = "denikson-BepInExPack_Valheim-5.4.2202";
  const std::string jotunn = "ValheimModding-Jotunn-2.24.3";
  json::Value list = json::Value::array();
  list.push_back(listed_package(site, "denikson", "BepInExPack_Valheim", "5.4.2202", "BepInEx pack for Valheim.", {},
                                41000000,
                                {{"BepInExPack_Valheim/winhttp.dll", "loader"},
                                 {"BepInExPack_Valheim/doorstop_config.ini", "[General]\nenabled=true\n"},
                                 {"BepInExPack_Valheim/BepInEx/core/BepInEx.Preloader.dll", "preloader"}}));
  list.push_back(listed_package(site, "ValheimModding", "Jotunn", "2.24.3", "Jötunn, the Valheim Library.", {bepinex},
                                12500000, {{"plugins/Jotunn.dll", "jotunn"}}));
  list.push_back(listed_package(site, "Smoothbrain", "Farming", "2.2.2", "Adds a farming skill.", {bepinex, jotunn},
                                1400000,
                                {{"plugins/Farming.dll", "farming"}, {"config/Smoothbrain.Farming.cfg", "Seasons = false\n"}}));
  site.set_list(json::compact(list));

  WindowRun run(embedded_assets());
  test::LanguageScope polish(false);
  run.setup.http = site.client_options();
  // Any other host (the update check's) goes to a closed loopback port: nothing leaves the machine.
  run.setup.http.connect_to.push_back("::127.0.0.1:1");

  const std::string tab = "[...document.querySelectorAll('nav.tabs .tab')].find(t => t.textContent.trim() === '";
  const std::string farming_card =
      "[...document.querySelectorAll('.card')].find(c => c.querySelector('.name')?.textContent.trim() === 'Farming')";
  Walk walk({
      {"1-first-start",
       "const h = document.querySelector('header.header h1');"
       "const empty = document.querySelector('.empty h2');"
       "return h && empty ? JSON.stringify([h.textContent, empty.textContent]) : '';",
       tab + "Przeglądaj')"},
      {"2-browse",
       "const card = " + farming_card + ";"
       "const install = card?.querySelector('.btn-gold');"
       "const names = [...document.querySelectorAll('.card .name')].map(n => n.textContent.trim());"
       "const select = document.querySelector('select.sort');"
       "if (!select || !install || install.disabled) return '';"
       "const r = select.getBoundingClientRect();"
       "return JSON.stringify({names, sort: [r.x, r.y, r.width, r.height].map(Math.round)});",
       farming_card + ".querySelector('.btn-gold')"},
      {"3-installed",
       "const state = " + farming_card + "?.querySelector('.state')?.textContent.trim();"
       "const toasts = [...document.querySelectorAll('.toast-text')].map(t => t.textContent.trim());"
       "const bar = document.querySelector('[role=status]');"
       "return state && !bar && toasts.length ? JSON.stringify([state, toasts]) : '';",
       tab + "Mody')"},
      {"4-mods",
       "const rows = [...document.querySelectorAll('.row .mod-name')].map(n => n.textContent.trim());"
       "return rows.length === 3 ? JSON.stringify([document.querySelector('header.header .count').textContent, rows]) : '';",
       ""},
  });
  run.hooks.on_view_created = [](void* view) {
    static const char* const polish_first[] = {"pl-PL", nullptr};
    webkit_web_context_set_preferred_languages(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)), polish_first);
    WebKitUserScript* script =
        webkit_user_script_new(kProblemRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), script);
    webkit_user_script_unref(script);
  };
  run.hooks.on_page_loaded = [&](void* view) { walk.start(WEBKIT_WEB_VIEW(view)); };

  EXPECT_EQ(run.run(), 0);
  for (const auto& f : walk.failures) ADD_FAILURE() << f;
  ASSERT_EQ(walk.shown.size(), 4u);
  EXPECT_EQ(walk.shown[0], R"(["Mój profil","Ten profil jest pusty"])");
  auto browse = json::parse(walk.shown[1]);
  ASSERT_TRUE(browse.has_value()) << walk.shown[1];
  EXPECT_EQ(json::compact((*browse)["names"]), R"(["BepInExPack Valheim","Jotunn","Farming"])");
  // The sort list is drawn by the engine's own theme: unless the page says it is dark, the
  // list comes out light with the page's light text on it, unreadable.
  const auto& r = (*browse)["sort"];
  const double sort_brightness = mean_brightness(artifact("window-journey-2-browse.png"), r[0].get<int>(),
                                                 r[1].get<int>(), r[2].get<int>(), r[3].get<int>());
  EXPECT_LT(sort_brightness, 0.4) << "the sort list is drawn light on the dark page";
  EXPECT_EQ(walk.shown[2], R"(["Zainstalowany",["Zainstalowano Farming"]])");
  EXPECT_EQ(walk.shown[3], R"(["3 mody",["BepInExPack Valheim","Farming","Jotunn"]])");
  EXPECT_EQ(walk.problems, "[]");

  // The disk holds what the page showed, whole.
  auto profiles = list_profiles(run.data_dir());
  ASSERT_TRUE(profiles.has_value());
  ASSERT_EQ(profiles->size(), 1u);
  const Profile& p = profiles->front();
  EXPECT_EQ(p.name, "Mój profil");
  std::vector<std::string> mods;
  for (const auto& m : p.mods) mods.push_back(m.fullName + " " + m.version);
  EXPECT_EQ(mods, (std::vector<std::string>{"denikson-BepInExPack_Valheim 5.4.2202", "Smoothbrain-Farming 2.2.2",
                                            "ValheimModding-Jotunn 2.24.3"}));
  const auto dir = run.data_dir() / "profiles" / p.id;
  EXPECT_TRUE(std::filesystem::exists(dir / "winhttp.dll"));
  EXPECT_TRUE(std::filesystem::exists(dir / "BepInEx/plugins/Smoothbrain-Farming/Farming.dll"));
  EXPECT_TRUE(std::filesystem::exists(dir / "BepInEx/plugins/ValheimModding-Jotunn/Jotunn.dll"));
  EXPECT_TRUE(std::filesystem::exists(dir / "BepInEx/config/Smoothbrain.Farming.cfg"));
  EXPECT_EQ(half_written(run.data_dir()), std::vector<std::string>{});
}

// Starts an install through the bridge and, once `downloading` holds, ends the run: closes
// the window, or sends `signal` to the process.
class InstallThenEnd : public ViewScript {
 public:
  InstallThenEnd(std::string args, std::function<bool()> downloading, int signal)
      : args_(std::move(args)), downloading_(std::move(downloading)), signal_(signal) {}

  std::chrono::steady_clock::time_point ended_at{};

  void start(WebKitWebView* view) {
    view_ = view;
    GVariantDict d;
    g_variant_dict_init(&d, nullptr);
    g_variant_dict_insert(&d, "args", "s", args_.c_str());
    js("window.tovikBridge.invoke('install_package', JSON.parse(args)).catch(() => {}); return '';",
       g_variant_dict_end(&d), [this](std::string) {
         g_timeout_add(
             25,
             +[](gpointer self_ptr) -> gboolean {
               auto* self = static_cast<InstallThenEnd*>(self_ptr);
               if (!self->downloading_()) {
                 if (++self->polls_ < 800) return G_SOURCE_CONTINUE;
                 self->failures.push_back("the download never began");
                 self->finish();
                 return G_SOURCE_REMOVE;
               }
               self->end();
               return G_SOURCE_REMOVE;
             },
             this);
       });
  }

 private:
  void end() {
    ended_at = std::chrono::steady_clock::now();
    if (signal_ == 0) return finish();
    ::kill(::getpid(), signal_);
  }

  std::string args_;
  std::function<bool()> downloading_;
  int signal_;
  int polls_ = 0;
};

// Closing the window, SIGTERM or SIGINT while a package downloads: the download is cut short,
// the packages installed before it stay recorded, and the run ends with nothing half there.
TEST(Window, EndingDuringAnInstallStopsAtASafePoint) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under xvfb-run)";
  const std::pair<const char*, int> ways[] = {{"close", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& [what, signal] : ways) {
    SCOPED_TRACE(what);
    test::ThunderstoreFixture site;
    const std::string bepinex = "denikson-BepInExPack_Valheim-5.4.2202";
    json::Value list = json::Value::array();
    list.push_back(listed_package(site, "denikson", "BepInExPack_Valheim", "5.4.2202", "", {}, 1,
                                  {{"BepInExPack_Valheim/winhttp.dll", "loader"}}));
    list.push_back(listed_package(site, "Owner", "Dep", "1.0.0", "", {bepinex}, 1, {{"plugins/Dep.dll", "dep"}}));
    list.push_back(listed_package(site, "Owner", "Mod", "1.0.0", "", {bepinex, "Owner-Dep-1.0.0"}, 1,
                                  {{"plugins/Mod.dll", "mod"}}));
    site.set_list(json::compact(list));
    const std::string held = "/live/repository/packages/Owner-Mod-1.0.0.zip";
    site.hold(held);  // for 10 s, unless the run cuts it short

    WindowRun run(tovik_test_page_assets());
    test::LanguageScope polish(false);
    run.setup.http = site.client_options();
    run.setup.http.connect_to.push_back("::127.0.0.1:1");
    run.box.write("home/data/Tovik/profiles/abcdef123456/profile.json",
                  R"({"id": "abcdef123456", "name": "P", "createdAt": "2025-01-01T00:00:00+00:00", "mods": []})");
    InstallThenEnd driver(R"({"profileId":"abcdef123456","fullName":"Owner-Mod"})",
                          [&] { return site.requests(held) > 0; }, signal);
    run.hooks.on_page_loaded = [&](void* view) { driver.start(WEBKIT_WEB_VIEW(view)); };

    EXPECT_EQ(run.run(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - driver.ended_at, std::chrono::seconds(30));
    for (const auto& f : driver.failures) ADD_FAILURE() << f;

    // What the disk holds and what profile.json says agree: the two packages before the cut.
    auto profile = load_profile(run.data_dir(), "abcdef123456");
    ASSERT_TRUE(profile.has_value());
    std::vector<std::string> mods;
    for (const auto& m : profile->mods) mods.push_back(m.fullName + " " + m.version);
    EXPECT_EQ(mods, (std::vector<std::string>{"denikson-BepInExPack_Valheim 5.4.2202", "Owner-Dep 1.0.0"}));
    const auto dir = run.data_dir() / "profiles/abcdef123456";
    EXPECT_TRUE(std::filesystem::exists(dir / "winhttp.dll"));
    EXPECT_TRUE(std::filesystem::exists(dir / "BepInEx/plugins/Owner-Dep/Dep.dll"));
    EXPECT_FALSE(std::filesystem::exists(dir / "BepInEx/plugins/Owner-Mod"));
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".staging-")) << e.path();
    }
    EXPECT_EQ(half_written(run.data_dir()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tovik
