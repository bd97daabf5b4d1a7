// The real window under a display (Xvfb in CI): the test page through the app scheme, the
// bridge's round trips, an event from a worker thread, and a screenshot as an artefact.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <thread>

#include "core/json.hpp"
#include "shell/window.hpp"
#include "profile/profile.hpp"
#include "support/sandbox.hpp"
#include "support/test_page.hpp"

namespace tovik {
namespace {

using test::Sandbox;

// One call through window.tovikBridge and the answer the page must see.
struct Step {
  std::string command;
  std::string args;
  bool ok;
  std::string answer;  // compact JSON; empty: any
};

// Walks the page through the steps, one asynchronous call at a time on the main loop.
class Driver {
 public:
  Driver(App& app, std::vector<Step> steps, std::filesystem::path shot)
      : app_(app), steps_(std::move(steps)), shot_(std::move(shot)) {}

  void start(WebKitWebView* view) {
    view_ = view;
    uri_ = webkit_web_view_get_uri(view);
    next_step();
  }

  std::vector<std::string> failures;
  std::string uri_;
  std::string events;
  std::string uri_after_navigation;
  std::string policy;
  bool shot_taken = false;

 private:
  using Then = void (Driver::*)(std::string);

  void js(const char* body, GVariant* args, Then then) {
    then_ = then;
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, args, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer self_ptr) {
          auto* self = static_cast<Driver*>(self_ptr);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          std::string text;
          if (!v) {
            self->failures.push_back(std::string("script failed: ") + (err ? err->message : "?"));
            if (err) g_error_free(err);
            return self->finish();
          }
          char* s = jsc_value_to_string(v);
          text = s ? s : "";
          g_free(s);
          g_object_unref(v);
          (self->*(self->then_))(std::move(text));
        },
        this);
  }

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
       g_variant_dict_end(&d), &Driver::poll_answer);
  }

  void poll_answer(std::string text) {
    if (!text.empty()) return step_answered(std::move(text));
    if (++polls_ > 400) {
      failures.push_back("no answer to " + steps_[index_].command);
      return finish();
    }
    later([](Driver* self) { self->js("return window.__answer ?? '';", nullptr, &Driver::poll_answer); });
  }

  void later(void (*fn)(Driver*)) {
    struct Call {
      Driver* self;
      void (*fn)(Driver*);
    };
    g_timeout_add_full(G_PRIORITY_DEFAULT, 25, +[](gpointer p) {
      auto* c = static_cast<Call*>(p);
      c->fn(c->self);
      return G_SOURCE_REMOVE;
    }, new Call{this, fn}, [](gpointer p) { delete static_cast<Call*>(p); });
  }

  void step_answered(std::string text) {
    polls_ = 0;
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
    poll_events("");
  }

  void poll_events(std::string text) {
    if (text.find("\"progress\"") != std::string::npos) {
      events = text;
      return navigate_away();
    }
    if (++polls_ > 400) {
      failures.push_back("no progress event reached the page: " + text);
      return finish();
    }
    later([](Driver* self) { self->js("return JSON.stringify(window.tovikEvents);", nullptr, &Driver::poll_events); });
  }

  void navigate_away() {
    // Calls without the run's key must change nothing: the final profile count shows it.
    js("const post = m => window.webkit.messageHandlers.tovik.postMessage(JSON.stringify(m));"
       "const args = JSON.stringify({name: 'Obcy'});"
       "post({key: '0'.repeat(20), id: 'f1', command: 'create_profile', args});"
       "post({id: 'f2', command: 'create_profile', args});"
       "window.location.href = 'https://example.org/'; window.open('https://example.org/'); return 'ok';", nullptr,
       &Driver::after_navigation);
  }

  void after_navigation(std::string) {
    // The policy from the response headers is in force: an inline script and a fetch to a
    // loopback address are refused, the page's own files are not.
    js("const seen = [];"
       "document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));"
       "const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.append(s);"
       "try { await fetch('http://127.0.0.1:9/'); } catch {}"
       "const own = await fetch('/assets/test-page.css').then(r => r.status, () => 0);"
       "await new Promise(r => setTimeout(r, 50));"
       "return JSON.stringify({inline: window.__inline ?? null, own, seen});",
       nullptr, &Driver::after_policy);
  }

  void after_policy(std::string text) {
    policy = text;
    // Two animation frames: the page has been painted when the snapshot is taken.
    js("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return location.href;", nullptr,
       &Driver::snapshot);
  }

  void snapshot(std::string href) {
    uri_after_navigation = href;
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer self_ptr) {
          auto* self = static_cast<Driver*>(self_ptr);
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          if (surface) {
            std::filesystem::create_directories(self->shot_.parent_path());
            self->shot_taken =
                cairo_surface_write_to_png(surface, self->shot_.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          self->finish();
        },
        this);
  }

  void finish() { gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view_)))); }

  App& app_;
  std::vector<Step> steps_;
  std::filesystem::path shot_;
  WebKitWebView* view_ = nullptr;
  size_t index_ = 0;
  int polls_ = 0;
  Then then_ = nullptr;
};

TEST(Window, PageTalksToTheBackEndThroughTheBridge) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under xvfb-run)";
  Sandbox box;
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
  test::LanguageScope polish(false);

  App app;
  app.context = build_app_context(tovik_test_page_assets());
  app.key = make_run_key().value();
  SetupOptions setup;
  setup.folders = {box / "home/data/Tovik", box / "home/data/app.tovik.modmanager"};

  Driver driver(app,
                {
                    {"list_profiles", "{}", true, "[]"},
                    {"create_profile", R"({"name":"  Mój profil  "})", true, ""},
                    {"rename_profile", R"({"id":"nope/..","name":"x"})", false, R"("Nieprawidłowe ID profilu")"},
                    {"set_language", R"({"lang":"en"})", true, "null"},
                    {"no_such_command", "{}", false, R"("Command no_such_command not found")"},
                    {"set_language", "{}", false, ""},
                    {"shell_open_url", R"({"url":"file:///etc/passwd"})", false, ""},
                    {"shell_notify", R"({"title":"Tovik","body":"hello"})", true, "null"},
                },
                std::filesystem::path(TOVIK_SOURCE_DIR) / "test-artifacts/window.png");
  WindowHooks hooks;
  hooks.on_page_loaded = [&](void* view) { driver.start(WEBKIT_WEB_VIEW(view)); };

  int status = run_window(app, setup, hooks);
  EXPECT_EQ(status, 0);
  for (const auto& f : driver.failures) ADD_FAILURE() << f;
  EXPECT_EQ(driver.uri_, "tovik://app/index.html");
  EXPECT_TRUE(english());
  EXPECT_NE(driver.events.find(R"({"name":"progress","payload":{"label":"Test progress","done":3,"total":7}})"),
            std::string::npos)
      << driver.events;
  EXPECT_EQ(driver.uri_after_navigation, "tovik://app/index.html");
  EXPECT_EQ(driver.policy, R"({"inline":null,"own":200,"seen":["script-src-elem","connect-src"]})");
  EXPECT_TRUE(driver.shot_taken);
  EXPECT_TRUE(std::filesystem::is_directory(box / "home/data/Tovik/cache"));
  auto profiles = list_profiles(box / "home/data/Tovik");
  ASSERT_TRUE(profiles.has_value());
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ(profiles->front().name, "Mój profil");
}

}  // namespace
}  // namespace tovik
