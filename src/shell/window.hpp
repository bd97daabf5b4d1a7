// The desktop window (GTK 3 + WebKitGTK, window_gtk.cpp). Only the program links it; it
// registers itself so that start-up finds it without a build switch.
#pragma once
#include <functional>

#include "lib/app.hpp"

namespace tovik {

struct WindowHooks {
  // Tests only: called on the main thread with the WebKitWebView* before the page is
  // requested, so that scripts added to its content manager run from the first document.
  std::function<void(void* web_view)> on_view_created;
  // Tests only: called on the main thread once the entry page has loaded, with the
  // WebKitWebView*.
  std::function<void(void* web_view)> on_page_loaded;
};

// Creates the window, runs the start-up hook, loads the page and runs the event loop until
// the window closes. Answers the process's exit status.
int run_window(App& app, const SetupOptions& setup, const WindowHooks& hooks = {});

using WindowRunner = int (*)(App&, const SetupOptions&, const WindowHooks&);
// Set by the window's own file when it is linked in; null in builds without a window.
void register_window_runner(WindowRunner runner);
[[nodiscard]] WindowRunner window_runner();

}  // namespace tovik
