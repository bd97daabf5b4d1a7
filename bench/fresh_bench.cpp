// The catalogue and browser mode as a user meets them, each beside a reference measured in
// the same run:
// - the cached list loaded by a fresh process after an idle pause, against a plain read and
//   a bare traversal in such a process;
// - the first load over loopback HTTPS with gzip, against `curl --compressed` and a bare
//   traversal;
// - the memory of forced reloads while an index is held, against the list's size and a
//   first load;
// - a browser-mode command on a kept-alive connection, against the same command on a new
//   connection.
// The driver starts every measured load as a child process of its own (`--child KIND ...`).
#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "lib/app.hpp"
#include "list_generator.hpp"
#include "reference.hpp"
#include "shell/serve_http.hpp"
#include "support/https_server.hpp"
#include "support/test_page.hpp"
#include "thunderstore/cache.hpp"

namespace fs = std::filesystem;
namespace ts = tovik::thunderstore;
using Clock = std::chrono::steady_clock;
using Figures = std::map<std::string, double>;

using tovik::bench::status_kb;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Writing 5 sets VmHWM back to the present resident size, so a later reading covers just what came
// after. The temporary stream closes at the end of the statement, so the write is done before the
// function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Counts since the process started, so callers take one reading before the work and subtract it
// from one after.
long minor_faults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// CPU time spent in the kernel so far: page faults, copies, compaction.
double system_ms() {
  // The kernel gives seconds and microseconds apart: 1 s and 250000 us make 1250 ms.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_stime.tv_sec) * 1e3 + double(ru.ru_stime.tv_usec) / 1e3;
}

// Takes a copy, so that sorting leaves the caller's rounds in order. An even count averages the
// middle two: {1, 2, 4, 10} gives 3. No values give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A child's answer; it ends there, without taking apart what it built.
[[noreturn]] void finish(const Figures& f) {
  // The driver's run() splits this line at blanks and at the equals sign, so a name must contain
  // neither.
  for (auto& [k, v] : f) std::printf("%s=%.3f ", k.c_str(), v);
  std::printf("\n");
  // _Exit does not flush stdio, and output to a pipe is buffered, so without this the driver would
  // get no figures.
  std::fflush(stdout);
  std::_Exit(0);
}

// Sends requests for the real host name to the local test server's port. The URL keeps its name,
// so the server's certificate is still checked against that name, with the given CA file as the
// root.
tovik::HttpOptions site_options(int port, const std::string& ca) {
  tovik::HttpOptions o;
  o.connect_to = {"thunderstore.io:443:127.0.0.1:" + std::to_string(port)};
  o.ca_file = ca;
  return o;
}

// --- children: each prints one line of name=value figures ---

// The reference: read into a plain heap buffer (or a huge-page mapping), then traverse.
int child_read(const fs::path& file, bool huge) {
  // Both counters are read before the file is touched and again in the call to finish, so their
  // differences cover the read and the traversal together.
  long faults = minor_faults();
  double sys = system_ms();
  auto t0 = Clock::now();
  size_t size = fs::file_size(file);
  char* data = nullptr;
  // Declared outside the branch because data points into it and is still used by the traversal
  // below.
  tovik::bench::PlainBuffer plain;
  if (huge) {
    size_t len = size + tovik::bench::kPadding;
    // The mapping has room for the padding, since simdjson may read past the end of the text. The
    // huge-page advice has to come before the first write, as pages are handed out when first
    // touched. It is a request, and the kernel may still use small pages.
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ::madvise(p, len, MADV_HUGEPAGE);
    data = static_cast<char*>(p);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    size_t done = 0;
    // A read may return less than asked for, so it is repeated from the place reached. End of file
    // or an error ends the loop.
    while (done < size) {
      ssize_t n = ::read(fd, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  } else {
    plain = tovik::bench::read_plain(file);
    data = plain.data.get();
  }
  double read_ms = ms_since(t0);
  auto t1 = Clock::now();
  size_t sum = tovik::bench::bare_traverse(data, size);
  double traverse_ms = ms_since(t1);
  // Printing a part of the sum makes the traversal's result count, so the compiler cannot drop the
  // work. finish does not return, hence no return statement here.
  finish({{"read_ms", read_ms},
          {"traverse_ms", traverse_ms},
          {"ms", read_ms + traverse_ms},
          {"faults", double(minor_faults() - faults)},
          {"sys_ms", system_ms() - sys},
          {"sum", double(sum % 1000)}});
}

int child_cached(const fs::path& file) {
  long faults = minor_faults();
  double sys = system_ms();
  auto t0 = Clock::now();
  auto index = ts::read_cached_index(file);
  // Taken before the result is looked at, so the time covers the load alone. On failure the child
  // exits with 1, which makes the driver stop the whole run.
  double ms = ms_since(t0);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().detail().c_str());
    return 1;
  }
  finish({{"ms", ms},
          {"faults", double(minor_faults() - faults)},
          {"sys_ms", system_ms() - sys},
          {"packages", double(index->entries.size())}});
}

int child_download(const fs::path& data_dir, int port, const std::string& ca) {
  // The clock starts before the client is made, so its creation is part of the first load. The
  // driver removes the data folder beforehand, so there is no cached list from an earlier round.
  auto t0 = Clock::now();
  auto client = tovik::HttpClient::create(site_options(port, ca));
  if (!client) return 1;
  auto index = ts::load_or_download_index(data_dir / "cache", **client, true);
  double ms = ms_since(t0);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().detail().c_str());
    return 1;
  }
  finish({{"ms", ms}, {"packages", double(index->entries.size())}});
}

// A first load (a download: the cache folder starts empty), then forced reloads while the
// slot holds the index, each on a thread of its own as the commands run.
int child_reload(const fs::path& data_dir, int port, const std::string& ca, const fs::path& list) {
  // The number of kB in a MiB. Each figure below becomes a multiple of the list's size: with a
  // base of 20480 kB, a peak of 225280 kB and a list of 100 MiB, the result is 2.0.
  const double mib = 1024.0;
  const double file_mib = double(fs::file_size(list)) / (1024.0 * 1024.0);
  // Read before the app and the client exist, so what they take is counted too. The same base
  // serves the first load and all reloads, which keeps their figures comparable.
  long base = status_kb("VmRSS:");
  reset_peak();
  tovik::AppState app;
  app.data_dir = data_dir;
  app.client = tovik::HttpClient::create(site_options(port, ca)).value();
  Figures f;
  // Joined at once, so the load has ended before the memory is read. A failed load aborts the
  // child, and the driver sees the bad exit status.
  std::thread([&] {
    if (!ts::ensure_index(app)) std::abort();
  }).join();
  f["first_peak_x"] = (status_kb("VmHWM:") - base) / mib / file_mib;
  f["first_held_x"] = (status_kb("VmRSS:") - base) / mib / file_mib;
  for (int i = 1; i <= 3; ++i) {
    // Without this the peak of the first load or of an earlier reload would be reported again. The
    // new peak starts at the present size, which includes what the app still holds.
    reset_peak();
    std::thread([&] {
      if (!ts::reload_index(app)) std::abort();
    }).join();
    f["reload" + std::to_string(i) + "_peak_x"] = (status_kb("VmHWM:") - base) / mib / file_mib;
    f["reload" + std::to_string(i) + "_held_x"] = (status_kb("VmRSS:") - base) / mib / file_mib;
  }
  finish(f);
}

// argc counts the program, --child and the kind as well, so a kind with one argument needs 4. A
// known kind with the wrong number of arguments also ends at the message below, with status 2.
// main makes sure that argv[2] exists.
int run_child(int argc, char** argv) {
  std::string kind = argv[2];
  if (kind == "read" && argc == 4) return child_read(argv[3], false);
  if (kind == "read-huge" && argc == 4) return child_read(argv[3], true);
  if (kind == "cached" && argc == 4) return child_cached(argv[3]);
  if (kind == "download" && argc == 6) return child_download(argv[3], std::stoi(argv[4]), argv[5]);
  if (kind == "reload" && argc == 7) return child_reload(argv[3], std::stoi(argv[4]), argv[5], argv[6]);
  std::fprintf(stderr, "unknown child %s\n", kind.c_str());
  return 2;
}

// --- the driver ---

std::string g_exe;

// Single quotes make the shell take blanks and other special characters as they are. The text
// itself must hold no single quote.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Runs a command, answers its figures (and "wall_ms", the whole process as the driver saw it).
Figures run(const std::string& command) {
  // The clock runs from before the shell starts until pclose has seen it end, so wall_ms includes
  // starting and ending the process.
  auto t0 = Clock::now();
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose waits for the command and returns its wait status, not the plain exit code: a child
  // that exits with 1 shows up as 256. If popen failed, -1 stands in and is handled as a failure
  // too.
  int rc = p ? ::pclose(p) : -1;
  Figures f;
  f["wall_ms"] = ms_since(t0);
  // One failed command ends the driver, so no median is built from incomplete rounds.
  if (rc != 0) {
    std::fprintf(stderr, "failed (%d): %s\n%s", rc, command.c_str(), out.c_str());
    std::exit(1);
  }
  std::istringstream in(out);
  std::string item;
  // Takes the line apart at blanks: "ms=12.500" sets f["ms"] to 12.5. Words without an equals sign
  // are passed over, and what follows the sign must be a number, or stod throws.
  while (in >> item) {
    auto eq = item.find('=');
    if (eq != std::string::npos) f[item.substr(0, eq)] = std::stod(item.substr(eq + 1));
  }
  return f;
}

// Runs this same program again in child mode. main has to set g_exe first.
Figures child(const std::string& args) { return run(quote(g_exe) + " --child " + args); }

// Packs everything in one deflate call. That works because the output buffer has the size
// deflateBound gives, an upper limit for this input, and is cut to the real length afterwards. The
// input must be under 4 GiB, since zlib counts it in 32 bits.
std::string gzip(const std::string& bytes) {
  z_stream z{};
  // 15 is the largest window, and adding 16 asks zlib for a gzip header and trailer instead of its
  // own format, to match the Content-Encoding that the test site sends.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One line of the final table. The ratio is figure divided by reference, both in the same unit.
// The target is text for the reader and is not checked against the figures.
struct Row {
  std::string what;
  double figure;
  std::string unit;
  double reference;
  std::string target;
};

void report(const std::vector<Row>& rows) {
  std::printf("\n%-62s %12s %12s %7s  %s\n", "what", "figure", "reference", "ratio", "target");
  for (auto& r : rows) {
    std::printf("%-62s %9.2f %-3s %9.2f %-3s %6.2fx  %s\n", r.what.c_str(), r.figure, r.unit.c_str(), r.reference,
                r.unit.c_str(), r.reference > 0 ? r.figure / r.reference : 0.0, r.target.c_str());
  }
}

// A command's round trip in browser mode, on one kept-alive connection and on a new
// connection each time, interleaved; the client never delays its own writes.
std::pair<double, double> serve_round_trips(const fs::path& dir, int calls) {
  // Starts from an empty folder, so profiles left by an earlier run cannot change how much work
  // the command has.
  fs::remove_all(dir);
  tovik::App app;
  app.context = tovik::build_app_context(tovik_test_page_assets());
  app.key = tovik::make_run_key().value();
  // The server is built on app, and app then takes its events from the server. As app is declared
  // first, it is destroyed after the server.
  tovik::BrowserServer server(app);
  app.events = server.events();
  // Port 0 lets the system choose a free port, and bind answers the one it got.
  int port = server.bind(0).value();
  tovik::SetupOptions setup;
  setup.folders = {dir / "share/Tovik", dir / "share/old"};
  if (!tovik::setup_app(app, setup)) std::abort();
  server.start();
  httplib::Headers headers = {{"X-Tovik-Key", tovik::percent_encode(app.key)}};
  // Anything but a 200 aborts, so a quick refusal cannot pass for a fast round trip.
  auto call = [&](httplib::Client& c) {
    auto t0 = Clock::now();
    auto r = c.Post("/api/invoke/list_profiles", headers, "{}", "application/json");
    if (!r || r->status != 200) std::abort();
    return ms_since(t0);
  };
  httplib::Client kept("127.0.0.1", port);
  kept.set_keep_alive(true);
  kept.set_tcp_nodelay(true);
  std::vector<double> kept_ms, new_ms;
  for (int i = -3; i < calls; ++i) {  // three to warm up
    double k = call(kept);
    // httplib connects on the first request, so the cost of the new connection falls inside
    // call(), where the clock runs.
    httplib::Client fresh("127.0.0.1", port);
    fresh.set_tcp_nodelay(true);
    double n = call(fresh);
    // The loop starts at -3, so 40 calls make 43 rounds, of which the last 40 are kept. Both
    // connections take turns in every round, so a slow spell of the machine touches both series.
    if (i >= 0) {
      kept_ms.push_back(k);
      new_ms.push_back(n);
    }
  }
  server.stop();
  return {median(kept_ms), median(new_ms)};
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before everything else, so a child does its one load and never reaches the driver's own
  // work.
  if (argc >= 3 && std::string(argv[1]) == "--child") return run_child(argc, argv);
  // The full path of the running program, so the children start whatever the working folder or
  // argv[0] is.
  g_exe = fs::canonical("/proc/self/exe").string();
  int rounds = 7;
  double pause_s = 2;
  std::string only;
  // Options come in pairs of name and value. A last word without a value is not looked at, and an
  // unknown name is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds")
      rounds = std::stoi(argv[i + 1]);
    else if (a == "--pause")
      pause_s = std::stod(argv[i + 1]);
    else if (a == "--only")
      only = argv[i + 1];
  }
  // Without --only every part runs. A name that matches no part leaves the table empty.
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  auto pause = [&] { std::this_thread::sleep_for(std::chrono::duration<double>(pause_s)); };
  std::vector<Row> rows;

  if (wanted("serve")) {
    auto [kept, fresh] = serve_round_trips(tovik::bench::bench_dir() / "serve", 40);
    rows.push_back({"browser mode: list_profiles, kept-alive connection / new one", kept, "ms", fresh, "within 1.5x"});
  }

  // Generates the list if it is not there yet, so that this work is over before the first timed
  // round.
  const fs::path list = tovik::bench::list_file();
  const fs::path dir = tovik::bench::bench_dir();
  std::printf("list: %.1f MB; %d rounds, %.1f s idle before each process\n", double(fs::file_size(list)) / 1e6, rounds,
              pause_s);

  if (wanted("cached")) {
    std::vector<double> ref, huge, load, ref_faults, load_faults, ref_sys, load_sys;
    // The three kinds of load take turns within a round, so a change in the machine's speed during
    // the run affects all of them, not just one.
    for (int r = 0; r < rounds; ++r) {
      pause();
      auto a = child("read " + quote(list.string()));
      pause();
      auto b = child("read-huge " + quote(list.string()));
      pause();
      auto c = child("cached " + quote(list.string()));
      // The children's own clocks are used here, not wall_ms, so starting the process is left out.
      ref.push_back(a["ms"]);
      huge.push_back(b["ms"]);
      load.push_back(c["ms"]);
      ref_faults.push_back(a["faults"]);
      load_faults.push_back(c["faults"]);
      ref_sys.push_back(a["sys_ms"]);
      load_sys.push_back(c["sys_ms"]);
      std::printf(
          "  round %d: read+traverse %.0f ms (read %.0f), huge-page read+traverse %.0f ms (read %.0f), "
          "read_cached_index %.0f ms\n",
          r + 1, a["ms"], a["read_ms"], b["ms"], b["read_ms"], c["ms"]);
    }
    rows.push_back({"cached list, fresh process: read_cached_index / (read + traverse)", median(load), "ms",
                    median(ref), "at most 1.15x"});
    rows.push_back({"  the same reference with a huge-page read buffer", median(huge), "ms", median(ref), ""});
    std::printf(
        "minor faults: reference %.0f, read_cached_index %.0f; system CPU time: reference %.0f ms, "
        "read_cached_index %.0f ms\n",
        median(ref_faults), median(load_faults), median(ref_sys), median(load_sys));
  }

  if (wanted("download") || wanted("reload")) {
    fs::path gz_file = dir / "index-valheim.json.gz";
    // Compressed once and kept for later runs. When the list is replaced, this file has to be
    // deleted too, or the size check after curl may abort.
    if (!fs::exists(gz_file)) {
      std::ifstream in(list, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      std::string gz = gzip(bytes);
      std::ofstream(gz_file, std::ios::binary).write(gz.data(), static_cast<std::streamsize>(gz.size()));
    }
    // The request handler below refers to this string instead of copying it, so it has to outlive
    // the server. It is declared before site for that reason.
    std::string gz;
    {
      std::ifstream in(gz_file, std::ios::binary);
      gz.assign((std::istreambuf_iterator<char>(in)), {});
    }
    tovik::test::HttpsServer site;
    // Stored compressed, as a site's front end keeps it; octet-stream so that the server
    // does not compress it again.
    site.routes().Get("/c/valheim/api/v1/package/", [&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gz, "application/octet-stream");
    });
    site.start();
    const std::string ca = tovik::test::TestPki::get().ca_cert.string();
    const std::string port = std::to_string(site.port());
    std::printf("gzip: %.1f MB\n", double(gz.size()) / 1e6);

    if (wanted("download")) {
      std::vector<double> curl, traverse, load;
      fs::path curl_out = dir / "curl-out.json";
      fs::path data = dir / "download";
      for (int r = 0; r < rounds; ++r) {
        pause();
        auto a =
            run("curl -sS --compressed --cacert " + quote(ca) + " --connect-to thunderstore.io:443:127.0.0.1:" + port +
                " -o " + quote(curl_out.string()) + " https://thunderstore.io/c/valheim/api/v1/package/");
        // Makes sure that curl received and unpacked the whole list, and that the compressed copy
        // belongs to it.
        if (fs::file_size(curl_out) != fs::file_size(list)) std::abort();
        pause();
        auto b = child("read " + quote(list.string()));
        pause();
        // Emptied before each round, so that the child has to download. This happens outside the
        // child's clock.
        fs::remove_all(data);
        auto c = child("download " + quote(data.string()) + " " + port + " " + quote(ca));
        curl.push_back(a["wall_ms"]);
        // Only the traversal is taken from the read child, since curl has already delivered the
        // bytes in its own time. Medians of 400 ms for curl and 100 ms for the traversal give a
        // reference of 500 ms, so a load of 600 ms shows as 1.20x.
        traverse.push_back(b["traverse_ms"]);
        load.push_back(c["ms"]);
        std::printf("  round %d: curl %.0f ms + traverse %.0f ms, first load %.0f ms\n", r + 1, a["wall_ms"],
                    b["traverse_ms"], c["ms"]);
      }
      rows.push_back({"first load over HTTPS+gzip / (curl --compressed + traverse)", median(load), "ms",
                      median(curl) + median(traverse), "at most 1.3x"});
    }

    if (wanted("reload")) {
      std::vector<Figures> runs;
      fs::path data = dir / "reload";
      // Half the rounds, but at least one: 7 gives 3, and 1 still gives 1. Each child does a first
      // load and three reloads itself.
      for (int r = 0; r < std::max(1, rounds / 2); ++r) {
        pause();
        fs::remove_all(data);
        runs.push_back(
            child("reload " + quote(data.string()) + " " + port + " " + quote(ca) + " " + quote(list.string())));
      }
      // The median of one figure over all children. Indexing the map with a name that the child
      // did not print yields 0 instead of an error, so the names must match those in child_reload.
      auto med = [&](const std::string& k) {
        std::vector<double> v;
        for (auto& f : runs) v.push_back(f[k]);
        return median(v);
      };
      double mb = double(fs::file_size(list)) / (1024.0 * 1024.0);
      std::printf(
          "memory (x the list): first load peak %.2f held %.2f; reloads peak %.2f %.2f %.2f, "
          "held %.2f %.2f %.2f\n",
          med("first_peak_x"), med("first_held_x"), med("reload1_peak_x"), med("reload2_peak_x"), med("reload3_peak_x"),
          med("reload1_held_x"), med("reload2_held_x"), med("reload3_held_x"));
      // The worst of the three reloads is reported, so memory that grows from one to the next
      // shows up.
      double peak = std::max({med("reload1_peak_x"), med("reload2_peak_x"), med("reload3_peak_x")});
      double held = std::max({med("reload1_held_x"), med("reload2_held_x"), med("reload3_held_x")});
      // The multiples are turned back into MiB for the table: a peak of 1.8 with a 200 MiB list
      // prints 360 against 200, or 1.80x.
      rows.push_back({"forced reload while an index is held: peak / the list", peak * mb, "MiB", mb, "at most 2x"});
      rows.push_back({"  held after reloads / held after the first load", held * mb, "MiB", med("first_held_x") * mb,
                      "at most 1.1x"});
    }
    site.stop();
  }
  report(rows);
  return 0;
}
