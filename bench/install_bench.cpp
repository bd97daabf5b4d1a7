// Unpacking a large package archive, next to the `unzip` tool on the same archive.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "install/mod_files.hpp"

namespace fs = std::filesystem;

namespace {

// Builds the test archive in a temporary folder of its own and removes that folder at the end.
// bytes is the unpacked total, not the archive's size.
struct Fixture {
  fs::path dir;
  fs::path archive;
  uint64_t bytes = 0;
  size_t files = 0;

  Fixture() {
    // mkdtemp replaces the six X's in place, so it needs a writable string, and dir can be set
    // only after the call.
    std::string tmpl = (fs::temp_directory_path() / "tovik-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    archive = dir / "big.zip";
    // Mod archives hold a few large assemblies and asset bundles and many small files;
    // half of every file is noise, so it compresses only a little, as asset bundles do.
    std::vector<std::pair<std::string, size_t>> layout;
    // 30 files of 4 MiB make 120 MiB, and 4000 files of 20 KiB about 78 MiB more, spread over 40
    // folders of 100 files each.
    for (int i = 0; i < 30; ++i) layout.push_back({"plugins/Assets/bundle" + std::to_string(i) + ".assets", 4 << 20});
    for (int i = 0; i < 4000; ++i)
      layout.push_back({"plugins/Lang/" + std::to_string(i % 40) + "/text" + std::to_string(i) + ".dll", 20 << 10});
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) std::abort();
    // libzip does not copy these buffers and reads them only in zip_close, so they all have to
    // live until then.
    std::vector<std::unique_ptr<std::string>> keep;
    // A fixed start value, so every run packs the same bytes.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (auto& [name, size] : layout) {
      auto data = std::make_unique<std::string>(size, '\0');
      for (size_t i = 0; i < size; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat quickly, so the high ones are used: one bit
        // chooses noise or text, and eight others form the noise byte.
        const unsigned r = static_cast<unsigned>(state >> 33);
        (*data)[i] = (r & 1) ? static_cast<char>(r >> 8) : "Valheim mod data "[i % 17];
      }
      zip_source_t* src = zip_source_buffer(z, data->data(), data->size(), 0);
      if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) std::abort();
      bytes += size;
      ++files;
      keep.push_back(std::move(data));
    }
    if (zip_close(z) != 0) std::abort();
  }
  ~Fixture() {
    // With an error code remove_all reports failure without throwing, which must not happen in a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, const Fixture& f) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["files"] = static_cast<double>(f.files);
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(f.archive)) / 1e6;
}

void BM_ExtractPackage(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path profile = f.dir / "profile";
  for (auto _ : state) {
    state.PauseTiming();
    // Removed with the clock stopped, so each pass unpacks into a fresh folder.
    fs::remove_all(profile);
    state.ResumeTiming();
    if (!tovik::extract_package(profile, "Owner-Big", f.archive)) state.SkipWithError("extract failed");
  }
  report(state, f);
}

void BM_UnzipTool(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "unzip";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    // The child leaves through _exit if unzip cannot be started. A normal exit would run the
    // static destructors and delete the archive that the parent still uses.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("unzip", "unzip", "-qq", "-o", f.archive.c_str(), "-d", out.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("unzip failed");
  }
  report(state, f);
}

}  // namespace

// Wall time is needed because unzip works in another process, whose CPU time is not counted in
// this one.
BENCHMARK(BM_ExtractPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UnzipTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
