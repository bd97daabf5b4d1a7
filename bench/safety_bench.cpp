// What keeping a profile's files and profile.json together costs, measured from outside on
// two builds of the program side by side: each sample is a fresh `tovik --serve` process on
// a sandbox of its own (HOME, XDG_* and TMPDIR), driven over HTTP as the page drives it, and
// the two builds take turns, sample by sample. The figures:
// - switch: a package of 4,000 ".dll" files switched off and on again;
// - startup: process start to the answer of the page's first command (`get_settings`) with
//   50 profiles of 100 mods, each mod's config in a folder of its own, after a run that
//   ended cleanly;
// - lock: a small mod switched off and on (a command that takes the profile lock) beside
//   those 50 profiles;
// - install: a cached install of 30 packages (1,980 files), the list already loaded;
// - uninstall: the same 30 packages uninstalled one by one.
// Every data folder is made once through the first build's own commands against a loopback
// Thunderstore and copied for each build; a sample times only its commands (or the start),
// never the copy. One more sample a build under `strace -c -f` counts its system calls.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "list_generator.hpp"
#include "support/thunderstore_fixture.hpp"
#include "support/zip_writer.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tovik::test::ThunderstoreFixture;
using tovik::test::ZipWriter;

namespace {

constexpr const char* kPack = "denikson-BepInExPack_Valheim";
constexpr int kHugeFiles = 4000;
constexpr int kProfiles = 50;
constexpr int kModsPerProfile = 100;
constexpr int kInstallPackages = 30;
constexpr int kFilesPerPackage = 66;  // 30 x 66 = 1,980

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The processes this one started and has not yet waited for: a failure ends them too.
std::set<pid_t> g_children;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "safety_bench: %s\n", what.c_str());
  for (pid_t pid : g_children) ::kill(pid, SIGKILL);
  std::exit(1);
}

void reap(pid_t& pid) {
  ::waitpid(pid, nullptr, 0);
  g_children.erase(pid);
  pid = -1;
}

// "Mod007" for ("Mod", 7, 3).
std::string numbered(const char* prefix, int i, int width) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%0*d", prefix, width, i);
  return buf;
}

// --- the sandbox a program runs in ---

const char* const kSandboxFolders[] = {"home", "data", "config", "cache", "state", "tmp"};

void make_sandbox(const fs::path& root) {
  fs::remove_all(root);
  for (const char* f : kSandboxFolders) fs::create_directories(root / f);
}

// This process's environment with every folder the program may write to pointed into the sandbox.
std::vector<std::string> sandbox_env(const fs::path& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("TMPDIR=")) continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
  env.push_back("XDG_STATE_HOME=" + (root / "state").string());
  env.push_back("TMPDIR=" + (root / "tmp").string());
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// --- one `tovik --serve` process ---

struct Answer {
  std::string body;
  double ms = 0;
};

class Program {
 public:
  // Starts the program; with `gated` it waits, before the program itself runs, until
  // `open_gate`, so that a tracer can be attached from its first system call.
  Program(const fs::path& exe, const fs::path& sandbox, const std::vector<std::string>& extra, bool gated = false) {
    std::vector<std::string> args = {exe.string(), "--serve"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env = sandbox_env(sandbox);
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    const std::string log = (sandbox / "program.log").string();
    int out[2], gate[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (gated && ::pipe2(gate, O_CLOEXEC) != 0)) die("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      // Only what is safe after a fork of a threaded process, until exec.
      int in = ::open("/dev/null", O_RDONLY);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(in, 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      if (gated) {
        char byte;
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    g_children.insert(pid_);
    ::close(out[1]);
    out_ = out[0];
    if (gated) {
      ::close(gate[0]);
      gate_ = gate[1];
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(pid_);
    }
    if (out_ >= 0) ::close(out_);
    if (gate_ >= 0) ::close(gate_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  void open_gate() {
    if (gate_ < 0) return;
    [[maybe_unused]] auto n = ::write(gate_, "g", 1);
    ::close(gate_);
    gate_ = -1;
  }

  // Reads the printed address and connects to it.
  void wait_ready() {
    std::string said;
    char buf[256];
    while (said.find("#key=") == std::string::npos || said.back() != '\n') {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("the program printed no address: " + said);
      said.append(buf, size_t(n));
    }
    const size_t at = said.find("http://127.0.0.1:");
    const size_t key_at = said.find("/#key=");
    if (at == std::string::npos || key_at < at) die("no address in: " + said);
    const int port = std::stoi(said.substr(at + 17, key_at - at - 17));
    key_ = said.substr(key_at + 6, said.find('\n', key_at) - key_at - 6);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
    client_->set_read_timeout(300, 0);
  }

  // A command as the page sends it; any failure ends the benchmark.
  Answer call(const std::string& name, const json& args = json::object()) {
    auto t0 = Clock::now();
    auto r = client_->Post("/api/invoke/" + name, {{"X-Tovik-Key", key_}}, args.dump(), "application/json");
    Answer a{r ? r->body : "", ms_since(t0)};
    if (!r || r->status != 200) die(name + " " + args.dump() + " failed: " + (r ? a.body : "no answer"));
    return a;
  }

  // Stops the program as closing its window does, and waits for it to end.
  void stop() {
    client_.reset();
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(30);
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
      if (Clock::now() > until) die("the program did not end after SIGTERM");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reap(pid_);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int gate_ = -1;
  std::string key_;
  std::unique_ptr<httplib::Client> client_;
};

// --- system-call counts ---

using Counts = std::map<std::string, double>;  // calls by system call name, and "total"

bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// Whether every thread of `pid` is traced now.
bool all_traced(pid_t pid) {
  std::error_code ec;
  int threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("TracerPid:") && std::stol(line.substr(10)) == 0) return false;
    }
    ++threads;
  }
  return !ec && threads > 0;
}

// `strace -c -f` attached to a running process (all its threads, and those it makes) until `finish`.
class Tracer {
 public:
  Tracer(pid_t target, fs::path out) : out_(std::move(out)) {
    std::vector<std::string> args = {"strace", "-f", "-c", "-qq", "-o", out_.string(), "-p", std::to_string(target)};
    auto argv = c_strings(args);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp("strace", argv.data());
      ::_exit(127);
    }
    g_children.insert(pid_);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!all_traced(target)) {
      if (Clock::now() > until) die("strace did not attach");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Tracer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(pid_);
    }
  }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Detaches and answers the counts.
  Counts finish() {
    ::kill(pid_, SIGINT);
    reap(pid_);
    Counts counts;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string s; words >> s;) w.push_back(s);
      // "% time  seconds  usecs/call  calls  [errors]  syscall"
      if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
      counts[w.back()] = std::stod(w[3]);
    }
    return counts;
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
};

// --- the loopback Thunderstore and its packages ---

struct Site {
  ThunderstoreFixture fixture;
  json list = json::array();
  std::vector<std::string> args;  // the program's options that send it here

  Site() {
    auto o = fixture.client_options();
    for (const auto& c : o.connect_to) args.insert(args.end(), {"--test-connect-to", c});
    args.insert(args.end(), {"--test-ca-file", o.ca_file});
  }

  void add(const std::string& name, const ZipWriter& zip, const std::vector<std::string>& deps = {}) {
    const std::string url = fixture.add_archive("Bench", name, "1.0.0", zip.bytes());
    json d = json::array();
    for (const auto& dep : deps) d.push_back(dep + "-1.0.0");
    list.push_back(
        {{"name", name},
         {"full_name", "Bench-" + name},
         {"owner", "Bench"},
         {"versions", json::array({{{"version_number", "1.0.0"}, {"download_url", url}, {"dependencies", d}}})}});
  }
};

std::string filler(size_t bytes, int seed) {
  std::string s;
  s.reserve(bytes);
  uint32_t x = 2463534242u + uint32_t(seed);
  while (s.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(char('a' + x % 16));
  }
  return s;
}

void publish_packages(Site& site) {
  {
    ZipWriter pack;
    pack.add("BepInExPack_Valheim/winhttp.dll", filler(4096, 1));
    pack.add("BepInExPack_Valheim/doorstop_config.ini", "[UnityDoorstop]\nenabled=true\n");
    pack.add("BepInExPack_Valheim/BepInEx/core/BepInEx.dll", filler(8192, 2));
    const std::string url = site.fixture.add_archive("denikson", "BepInExPack_Valheim", "5.4.2202", pack.bytes());
    site.list.push_back(
        {{"name", "BepInExPack_Valheim"},
         {"full_name", kPack},
         {"owner", "denikson"},
         {"versions",
          json::array({{{"version_number", "5.4.2202"}, {"download_url", url}, {"dependencies", json::array()}}})}});
  }
  // Many files straight in the mod's folder.
  ZipWriter huge;
  for (int i = 0; i < kHugeFiles; ++i) huge.add(numbered("Huge", i, 4) + ".dll", filler(256, i));
  site.add("Huge", huge);
  // A set of 100 mods, each with one plugin and its config in a folder of its own.
  auto with_config = [](const std::string& name, int seed) {
    ZipWriter zip;
    zip.add(name + ".dll", filler(2048, seed));
    zip.add("config/" + name + "/" + name + ".cfg", "[General]\nEnabled = true\n");
    return zip;
  };
  std::vector<std::string> members;
  for (int i = 1; i < kModsPerProfile; ++i) {
    const std::string name = numbered("Mod", i, 3);
    site.add(name, with_config(name, i));
    members.push_back("Bench-" + name);
  }
  site.add("Set", with_config("Set", 0), members);
  // 30 packages of 66 files: a plugin at the top and assets in folders.
  std::vector<std::string> deps;
  for (int p = kInstallPackages - 1; p >= 0; --p) {
    const std::string name = numbered("Inst", p, 2);
    ZipWriter zip;
    zip.add(name + ".dll", filler(8192, p));
    for (int f = 1; f < kFilesPerPackage; ++f)
      zip.add("assets/d" + std::to_string(f % 5) + "/" + numbered("file", f, 2) + ".dat", filler(2048, p * 100 + f));
    site.add(name, zip, p == 0 ? deps : std::vector<std::string>{});
    if (p > 0) deps.push_back("Bench-" + name);
  }
  site.fixture.set_list(site.list.dump());
}

std::vector<std::string> install_set() {
  std::vector<std::string> names;
  for (int p = 0; p < kInstallPackages; ++p) names.push_back(numbered("Bench-Inst", p, 2));
  return names;
}

// --- the data folders, made by the first build ---

struct Prepared {
  fs::path switch_box, many_box, install_box;
  std::string huge_profile, lock_profile, install_profile;
};

std::string new_profile(Program& p, const std::string& name) {
  return json::parse(p.call("create_profile", {{"name", name}}).body).at("id").get<std::string>();
}

// Checks that a command's answer lists `mods` mods: the figures must measure what they say.
void expect_mods(const Answer& a, size_t mods) {
  const size_t listed = json::parse(a.body).at("mods").size();
  if (listed != mods) die("the profile lists " + std::to_string(listed) + " mods, not " + std::to_string(mods));
}

size_t files_below(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

Prepared prepare(const fs::path& exe, Site& site, const fs::path& dir) {
  Prepared out;
  auto t0 = Clock::now();
  out.switch_box = dir / "switch";
  make_sandbox(out.switch_box);
  {
    Program p(exe, out.switch_box, site.args);
    p.wait_ready();
    out.huge_profile = new_profile(p, "Huge");
    expect_mods(p.call("install_package", {{"profileId", out.huge_profile}, {"fullName", "Bench-Huge"}}), 2);
    p.stop();
    const fs::path huge = out.switch_box / "data/Tovik/profiles" / out.huge_profile / "BepInEx/plugins/Bench-Huge";
    if (files_below(huge) != kHugeFiles) die("the large package is not in place");
  }
  out.many_box = dir / "many";
  make_sandbox(out.many_box);
  {
    Program p(exe, out.many_box, site.args);
    p.wait_ready();
    for (int i = 0; i < kProfiles; ++i) {
      const std::string id = new_profile(p, numbered("P", i, 2));
      if (i == 0) out.lock_profile = id;
      expect_mods(p.call("install_package", {{"profileId", id}, {"fullName", "Bench-Set"}}), kModsPerProfile + 1);
    }
    p.stop();
  }
  out.install_box = dir / "install";
  make_sandbox(out.install_box);
  {
    Program p(exe, out.install_box, site.args);
    p.wait_ready();
    // The archives go into the cache through another profile, which then goes.
    const std::string fetch = new_profile(p, "Fetch");
    expect_mods(p.call("install_package", {{"profileId", fetch}, {"fullName", "Bench-Inst00"}}), kInstallPackages + 1);
    p.call("delete_profile", {{"id", fetch}});
    out.install_profile = new_profile(p, "Install");
    expect_mods(p.call("install_package", {{"profileId", out.install_profile}, {"fullName", kPack}}), 1);
    p.stop();
  }
  std::printf("data folders made by the first build in %.1f s\n", ms_since(t0) / 1000);
  return out;
}

// A fresh copy of a prepared sandbox, its writes on disk before anything is timed.
void copy_sandbox(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(to / "program.log");
  ::sync();
}

// --- samples ---

struct Build {
  std::string label;
  fs::path exe;
  fs::path box;  // this build's copy of the part's data
};

struct Sample {
  std::map<std::string, double> ms;
  std::map<std::string, Counts> counts;  // only when traced
};

// Runs `body` between attaching and detaching a tracer (when `traced`), saving the counts as `name`.
void measured(Program& p, bool traced, const fs::path& box, Sample& s, const std::string& name,
              const std::function<void()>& body) {
  std::optional<Tracer> tracer;
  if (traced) tracer.emplace(p.pid(), box / ("strace-" + name + ".txt"));
  body();
  if (tracer) s.counts[name] = tracer->finish();
}

struct Part {
  std::string name;
  fs::path data;  // the prepared sandbox each build gets a copy of
  std::function<Sample(const Build&, const Site&, bool traced)> sample;
};

Sample switch_pair(const Build& b, const Site& site, bool traced, const std::string& profile, const std::string& mod,
                   const std::string& figure) {
  Sample s;
  Program p(b.exe, b.box, site.args);
  p.wait_ready();
  p.call("get_settings");
  measured(p, traced, b.box, s, figure, [&] {
    const double off = p.call("toggle_mod", {{"profileId", profile}, {"fullName", mod}, {"enabled", false}}).ms;
    const double on = p.call("toggle_mod", {{"profileId", profile}, {"fullName", mod}, {"enabled", true}}).ms;
    s.ms[figure] = off + on;
    s.ms[figure + " off"] = off;
    s.ms[figure + " on"] = on;
  });
  p.stop();
  return s;
}

std::vector<Part> parts(const Prepared& prep) {
  std::vector<Part> out;
  out.push_back({"switch", prep.switch_box, [&prep](const Build& b, const Site& site, bool traced) {
                   return switch_pair(b, site, traced, prep.huge_profile, "Bench-Huge", "switch");
                 }});
  out.push_back({"startup", prep.many_box, [](const Build& b, const Site& site, bool traced) {
                   Sample s;
                   auto t0 = Clock::now();
                   Program p(b.exe, b.box, site.args, true);
                   std::optional<Tracer> tracer;
                   if (traced) tracer.emplace(p.pid(), b.box / "strace-startup.txt");
                   p.open_gate();
                   p.wait_ready();
                   p.call("get_settings");
                   s.ms["startup"] = ms_since(t0);
                   if (tracer) s.counts["startup"] = tracer->finish();
                   p.stop();
                   return s;
                 }});
  out.push_back({"lock", prep.many_box, [&prep](const Build& b, const Site& site, bool traced) {
                   return switch_pair(b, site, traced, prep.lock_profile, "Bench-Mod001", "lock");
                 }});
  out.push_back({"install", prep.install_box, [&prep](const Build& b, const Site& site, bool traced) {
                   Sample s;
                   Program p(b.exe, b.box, site.args);
                   p.wait_ready();
                   p.call("load_index", {{"force", false}});
                   const std::string& id = prep.install_profile;
                   Answer installed, uninstalled;
                   measured(p, traced, b.box, s, "install", [&] {
                     installed = p.call("install_package", {{"profileId", id}, {"fullName", "Bench-Inst00"}});
                   });
                   measured(p, traced, b.box, s, "uninstall", [&] {
                     double sum = 0;
                     for (const auto& name : install_set()) {
                       uninstalled = p.call("uninstall_mod", {{"profileId", id}, {"fullName", name}});
                       sum += uninstalled.ms;
                     }
                     s.ms["uninstall"] = sum;
                   });
                   s.ms["install"] = installed.ms;
                   expect_mods(installed, kInstallPackages + 1);
                   expect_mods(uninstalled, 1);
                   p.stop();
                   return s;
                 }});
  return out;
}

// --- the report ---

struct Figure {
  std::string key;
  std::string what;
  double target;
  const char* target_text;
};

const Figure kFigures[] = {
    {"switch", "switching a 4,000-file package off and on", 1.5, "at most 1.5x"},
    {"startup", "start-up to the first answer, 50 profiles of 100 mods", 1.3, "at most 1.3x"},
    {"lock", "switching a small mod off and on beside 50 profiles", 1.1, "at most 1.1x"},
    {"install", "cached install of 30 packages (1,980 files)", 1.25, "at most 1.25x"},
    {"uninstall", "uninstalling those 30 one by one", 1.25, "at most 1.25x"},
};

std::string grouped(double v) {
  const std::string digits = std::to_string(std::llround(v));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string machine() {
  std::ifstream cpu("/proc/cpuinfo");
  std::string line, model = "?";
  while (std::getline(cpu, line))
    if (line.starts_with("model name")) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  utsname u{};
  ::uname(&u);
  double load[3] = {};
  ::getloadavg(load, 3);
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s, %u cores, Linux %s, load average %.1f", model.c_str(),
                std::thread::hardware_concurrency(), u.release, load[0]);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int rounds = 21;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::stoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc)
      only = std::string(",").append(argv[++i]).append(",");
    else if (!a.starts_with("--"))
      positional.push_back(a);
    else
      rounds = 0;  // an unknown option: the usage
  }
  // Every name in --only must be a figure's.
  for (size_t at = 1; at < only.size(); at = only.find(',', at) + 1) {
    const std::string name = only.substr(at, only.find(',', at) - at);
    if (std::none_of(std::begin(kFigures), std::end(kFigures), [&](const Figure& f) { return f.key == name; }))
      rounds = 0;
  }
  if (positional.size() != 2 || rounds < 1) {
    std::fprintf(stderr,
                 "usage: safety_bench BEFORE AFTER [--rounds N] [--only switch,startup,lock,install,uninstall]\n"
                 "  BEFORE, AFTER: two builds of the program (Release, without the page and the window)\n");
    return 2;
  }
  auto wanted = [&](const std::string& figure) {
    return only.empty() || only.find("," + figure + ",") != std::string::npos;
  };
  Build builds[2] = {{"before", fs::canonical(positional[0]), {}}, {"after", fs::canonical(positional[1]), {}}};
  const bool count_calls = have_strace();
  const fs::path dir = tovik::bench::bench_dir() / "safety";
  fs::create_directories(dir);

  std::printf("machine: %s\nbefore: %s\nafter:  %s\n%d rounds, samples alternating between the builds; data in %s\n",
              machine().c_str(), builds[0].exe.c_str(), builds[1].exe.c_str(), rounds, dir.c_str());
  std::fflush(stdout);
  Site site;
  publish_packages(site);
  const Prepared prep = prepare(builds[0].exe, site, dir / "prepared");

  std::map<std::string, std::vector<double>> times[2];
  std::map<std::string, Counts> counts[2];
  for (const Part& part : parts(prep)) {
    const bool any = part.name == "install" ? wanted("install") || wanted("uninstall") : wanted(part.name);
    if (!any) continue;
    for (auto& b : builds) {
      b.box = dir / "work" / b.label;
      copy_sandbox(part.data, b.box);
      (void)part.sample(b, site, false);  // the run before: it ended cleanly, and the files are read once
    }
    std::printf("%s:\n", part.name.c_str());
    for (int r = 0; r < rounds; ++r) {
      std::printf("  round %2d:", r + 1);
      for (int k = 0; k < 2; ++k) {
        const int i = (r + k) % 2;  // each build goes first every other round
        Sample s = part.sample(builds[i], site, false);
        for (auto& [name, ms] : s.ms) times[i][name].push_back(ms);
        for (const Figure& f : kFigures)
          if (s.ms.contains(f.key)) std::printf(" %s %s %.2f ms", builds[i].label.c_str(), f.key.c_str(), s.ms[f.key]);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    if (count_calls) {
      for (int i = 0; i < 2; ++i) {
        Sample s = part.sample(builds[i], site, true);
        for (auto& [name, c] : s.counts) counts[i][name] = c;
      }
    }
  }

  std::printf("\nmachine at the end: %s\n\n", machine().c_str());
  std::printf("| figure | before | after | ratio | target |\n|---|---|---|---|---|\n");
  for (const Figure& f : kFigures) {
    if (!wanted(f.key) || !times[0].contains(f.key)) continue;
    const double before = median(times[0][f.key]);
    const double after = median(times[1][f.key]);
    const double ratio = after / before;
    std::printf("| %s | %.2f ms | %.2f ms | %.2fx | %s: %s |\n", f.what.c_str(), before, after, ratio, f.target_text,
                ratio <= f.target ? "met" : "not met");
  }
  for (const char* figure : {"switch", "lock"}) {
    if (!times[0].contains(figure)) continue;
    const std::string off = std::string(figure) + " off", on = std::string(figure) + " on";
    std::printf("\n%s, off / on alone (medians): before %.2f / %.2f ms, after %.2f / %.2f ms", figure,
                median(times[0][off]), median(times[0][on]), median(times[1][off]), median(times[1][on]));
  }
  std::printf("\n");
  if (!count_calls) {
    std::printf("\nno strace on this machine: no system-call counts\n");
    return 0;
  }
  std::printf("\nSystem calls, one sample each under `strace -c -f`:\n\n");
  std::printf("| figure | before | after | most changed (before → after) |\n|---|---|---|---|\n");
  for (const Figure& f : kFigures) {
    if (!wanted(f.key) || !counts[0].contains(f.key)) continue;
    const Counts& a = counts[0][f.key];
    const Counts& b = counts[1][f.key];
    // The calls that changed most.
    auto calls = [](const Counts& c, const std::string& name) { return c.contains(name) ? c.at(name) : 0.0; };
    Counts names = a;
    names.insert(b.begin(), b.end());
    names.erase("total");
    std::vector<std::pair<double, std::string>> changed;
    for (const auto& [name, n] : names) changed.emplace_back(-std::abs(calls(b, name) - calls(a, name)), name);
    std::sort(changed.begin(), changed.end());
    // fsync stays in view: each one waits for the disk, whatever its count.
    auto fsync = std::find_if(changed.begin(), changed.end(), [](const auto& c) { return c.second == "fsync"; });
    if (fsync - changed.begin() > 5 && fsync->first < 0) std::iter_swap(fsync, changed.begin() + 5);
    std::string detail;
    for (size_t k = 0; k < std::min<size_t>(6, changed.size()) && changed[k].first < 0; ++k) {
      const std::string& name = changed[k].second;
      detail += (detail.empty() ? "" : ", ") + name + " " + grouped(calls(a, name)) + " → " + grouped(calls(b, name));
    }
    std::printf("| %s | %s | %s | %s |\n", f.key.c_str(), grouped(calls(a, "total")).c_str(),
                grouped(calls(b, "total")).c_str(), detail.c_str());
  }
  return 0;
}
