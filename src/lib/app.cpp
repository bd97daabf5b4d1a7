#include "lib/app.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <expected>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "shell/serve_http.hpp"
#include "shell/window.hpp"

namespace tovik {

namespace {

WindowRunner g_window_runner = nullptr;

struct Options {
  bool help = false;
  bool serve = false;
  std::optional<int> port;
  HttpOptions http;
  bool test_stall = false;
};

const char* const kUsage =
    "usage: tovik [--serve [--port N]]\n"
    "  (no option)  open the Tovik window\n"
    "  --serve      run without a window on 127.0.0.1 and print the address to open in a browser\n"
    "  --port N     the port for --serve (default: any free port)\n"
    "  --help       show this help\n";

// The options, or the line that says what is wrong with them.
std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--serve") {
      o.serve = true;
    } else if (a == "--port") {
      auto v = next();
      if (!v) return std::unexpected(fill("option '{}' needs a port number", {a}));
      int port = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
      if (ec != std::errc() || p != v->data() + v->size() || port < 0 || port > 65535) {
        return std::unexpected(fill("option '{}' needs a port number from 0 to 65535, not '{}'", {a, *v}));
      }
      o.port = port;
    } else if (a == "--test-connect-to") {
      // Browser tests only: send the real host names to a loopback server.
      auto v = next();
      if (!v) return std::unexpected(fill("option '{}' needs a value", {a}));
      o.http.connect_to.emplace_back(*v);
    } else if (a == "--test-ca-file") {
      auto v = next();
      if (!v) return std::unexpected(fill("option '{}' needs a value", {a}));
      o.http.ca_file = std::string(*v);
    } else if (a == "--test-stall-timeout") {
      // Browser tests only: a hung server is given up on in seconds, not a minute. It can only
      // shorten the time-out, and only in browser mode.
      const int longest = static_cast<int>(HttpOptions().stall_timeout.count()) - 1;
      const auto refused = fill("option '{}' needs a number of seconds from 1 to {}", {a, std::to_string(longest)});
      auto v = next();
      if (!v) return std::unexpected(refused);
      int seconds = 0;
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
      if (ec != std::errc() || p != v->data() + v->size() || seconds < 1 || seconds > longest) {
        return std::unexpected(refused);
      }
      o.http.stall_timeout = std::chrono::seconds(seconds);
      o.test_stall = true;
    } else {
      return std::unexpected(fill("unknown option '{}'", {a}));
    }
  }
  if (o.port && !o.serve) return std::unexpected(std::string("option '--port' only applies with '--serve'"));
  if (o.test_stall && !o.serve) {
    return std::unexpected(std::string("option '--test-stall-timeout' only applies with '--serve'"));
  }
  return o;
}

struct ContextJob {
  AppContext context;
};

void* make_context(void* arg) {
  try {
    static_cast<ContextJob*>(arg)->context = build_app_context(embedded_assets());
  } catch (...) {
    std::fputs("the generated application context failed during creation\n", stderr);
    std::_Exit(101);
  }
  return nullptr;
}

// The context is made on a thread with an 8 MiB stack, as the embedded tables may need it.
bool build_context_on_big_stack(ContextJob& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) == 0;
  pthread_t thread;
  ok = ok && pthread_create(&thread, &attr, make_context, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

int setup_failed(const AppError& e) {
  std::cerr << kSetupFailed << kSetupHookFailed << e.detail() << "\n";
  return 1;
}

// The stop pipe's write end (made once, kept for the process) and the stop signals seen.
int g_stop_pipe = -1;
std::atomic<int> g_stop_signals = 0;
static_assert(std::atomic<int>::is_always_lock_free);

void on_stop_signal(int sig) {
  // A second one: the user insists, and the signal's own action ends the process at once.
  if (g_stop_signals.fetch_add(1) > 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_stop_pipe, &byte, 1);
  errno = saved;
}

// While it lives, the first SIGTERM or SIGINT runs `on_stop` on a thread of its own; the
// handler only writes a byte to a pipe. A signal that the program was started with ignored
// (SIGINT of a background job) stays ignored. Afterwards both take their former action again.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> on_stop) {
    static int fds[2] = {-1, -1};
    if (fds[0] < 0 && ::pipe2(fds, O_CLOEXEC) != 0) return;  // the signals keep their action
    read_end_ = fds[0];
    g_stop_pipe = fds[1];
    thread_ = std::thread([this, on_stop = std::move(on_stop)] {
      char byte = 0;
      ssize_t n = 0;
      do {
        n = ::read(read_end_, &byte, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1 && byte == 1) on_stop();
    });
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], nullptr, &former_[i]);
      if (former_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &action, nullptr);
    }
  }
  ~StopSignals() {
    if (!thread_.joinable()) return;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &former_[i], nullptr);
    const char wake = 0;  // no signal: only ends the thread's wait
    [[maybe_unused]] auto n = ::write(g_stop_pipe, &wake, 1);
    thread_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT};
  struct sigaction former_[std::size(kSignals)] = {};
  int read_end_ = -1;
  std::thread thread_;
};

int run_browser(App& app, const SetupOptions& setup, int port) {
  BrowserServer server(app);
  app.events = server.events();
  auto bound = server.bind(port);
  if (!bound) {
    std::cerr << kBuildFailed << ": " << bound.error().detail() << "\n";
    return 101;
  }
  // The hook runs before the first request is answered.
  if (auto r = setup_app(app, setup); !r) return setup_failed(r.error());
  // SIGTERM and SIGINT end at a safe point. The back end stops first: its transfers are cut
  // short, so the commands the server then waits for end soon, and a command that comes in
  // meanwhile is refused with an answer.
  StopSignals signals([&] {
    app.dispatcher->stop();
    server.stop();
  });
  std::cout << "Tovik runs in browser mode. Open:\n" << server.address() << "\n" << std::flush;
  server.listen();
  return 0;
}

}  // namespace

void register_window_runner(WindowRunner runner) { g_window_runner = runner; }
WindowRunner window_runner() { return g_window_runner; }

int run(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "tovik: " << options.error() << "\n" << kUsage;
    return 2;
  }
  if (options->help) {
    std::cout << kUsage;
    return 0;
  }

  App app;
  auto key = make_run_key();
  if (!key) {
    std::cerr << kBuildFailed << ": " << key.error().detail() << "\n";
    return 101;
  }
  app.key = std::move(*key);

  ContextJob job;
  if (!build_context_on_big_stack(job)) {
    std::cerr << kThreadFailed << "\n";
    return 101;
  }
  app.context = std::move(job.context);

  SetupOptions setup;
  setup.http = options->http;
  auto folders = default_app_folders(app.context.config);
  if (!folders) return setup_failed(folders.error());
  setup.folders = std::move(*folders);

  WindowRunner window = window_runner();
  if (options->serve || !window) return run_browser(app, setup, options->port.value_or(0));
  return window(app, setup, {});
}

}  // namespace tovik
