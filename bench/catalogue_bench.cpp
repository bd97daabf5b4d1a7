// Loading, searching and detailing a package list of the real Valheim list's shape, beside
// the reference limit: reading the file and a bare simdjson traversal of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <shared_mutex>

#include "list_generator.hpp"
#include "reference.hpp"
#include "thunderstore/cache.hpp"
#include "thunderstore/search.hpp"

namespace fs = std::filesystem;
namespace ts = tovik::thunderstore;
using tovik::thunderstore::PaddedBytes;

using tovik::bench::status_kb;

namespace {

// The benchmark functions receive nothing but their State, so main hands them the list, the data
// folder, the loaded index and the names through these globals. They must be filled before the
// benchmarks run.
fs::path g_file;
fs::path g_data_dir;
std::shared_ptr<const ts::PackageIndex> g_index;
std::vector<std::string> g_names;

// Sizes the buffer from the file, then fills it in a loop, since one read may return fewer bytes
// than asked for.
PaddedBytes read_whole(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  size_t size = fs::file_size(p);
  PaddedBytes out(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + done, size - done);
    // Zero means end of file and a negative value an error. Either one ends the loop, so a file
    // that shrinks meanwhile cannot make it spin forever.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return out;
}

// The reference read: the plain way, into a fresh heap buffer.
void BM_ReadFile(benchmark::State& state) {
  for (auto _ : state) {
    auto buf = tovik::bench::read_plain(g_file);
    benchmark::DoNotOptimize(buf.data.get());
  }
  // The library wants the total over all iterations, not the size of one pass, and divides it by
  // the time to get a rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(g_file)));
}

// Every field the index keeps, visited and decoded, nothing built.
void BM_SimdjsonTraverse(benchmark::State& state) {
  // Read ahead of the timed loop, so that the traversal alone is measured.
  auto bytes = read_whole(g_file);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tovik::bench::bare_traverse(bytes.data(), bytes.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Starts from bytes already in memory. BM_ReadCachedIndex starts from the path instead, so its
// time also holds the read.
void BM_ParseIndex(benchmark::State& state) {
  auto bytes = read_whole(g_file);
  for (auto _ : state) {
    auto index = ts::parse_index(bytes);
    if (!index) state.SkipWithError(index.error().detail().c_str());
    benchmark::DoNotOptimize(index);
    state.PauseTiming();  // dropping the index is no part of loading it
    // Assigning an error to the result destroys the index inside it while the clock is stopped.
    // Left to the end of the loop body, that destructor would be timed.
    index = tovik::fail(tovik::AppError::msg(std::string()));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_ReadCachedIndex(benchmark::State& state) {
  for (auto _ : state) {
    auto index = ts::read_cached_index(g_file);
    if (!index) state.SkipWithError(index.error().detail().c_str());
    benchmark::DoNotOptimize(index);
    state.PauseTiming();
    index = tovik::fail(tovik::AppError::msg(std::string()));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(g_file)));
}

// Before each timed call the cache file is made new and the app's index slot is emptied, so that
// every iteration starts from the same state.
void BM_EnsureIndexFreshCache(benchmark::State& state) {
  tovik::AppState app;
  app.data_dir = g_data_dir;
  app.client = tovik::HttpClient::create().value();
  for (auto _ : state) {
    state.PauseTiming();
    // Moves the modification time to now, so that a check of the file's age finds it new however
    // long the benchmarks have been running.
    fs::last_write_time(ts::cache_file_path(g_data_dir / "cache"), fs::file_time_type::clock::now());
    {
      // The slot is shared under index_mutex. The inner scope gives the lock back before
      // ensure_index is called on the same app, and the empty slot means that no index of an
      // earlier iteration is left there to hand out.
      std::unique_lock lk(app.index_mutex);
      app.package_index.reset();
    }
    state.ResumeTiming();
    auto index = ts::ensure_index(app);
    if (!index) state.SkipWithError(index.error().detail().c_str());
    benchmark::DoNotOptimize(index);
  }
}

// Times the search and the writing of its JSON together. The variants below share the values 0 and
// 40 and differ just in query, category and sort.
void search(benchmark::State& state, std::string_view query, std::optional<std::string> category,
            std::string_view sort) {
  for (auto _ : state) {
    auto r = ts::search_packages(*g_index, {query, category, sort, 0, 40});
    auto json = ts::write_search_result(r);
    benchmark::DoNotOptimize(json);
  }
}
void BM_SearchEmptyQuery(benchmark::State& s) { search(s, "", std::nullopt, "downloads"); }
// The word is one that the list generator puts into package names and descriptions, so the query
// has real matches.
void BM_SearchWord(benchmark::State& s) { search(s, "smelter", std::nullopt, "downloads"); }
void BM_SearchNameSort(benchmark::State& s) { search(s, "", std::nullopt, "name"); }
void BM_SearchCategory(benchmark::State& s) { search(s, "", std::string("Tools"), "downloads"); }

void BM_Details200(benchmark::State& state) {
  for (auto _ : state) {
    auto json = ts::package_details(*g_index, g_names);
    benchmark::DoNotOptimize(json);
  }
}

// The benchmarks that go through the whole file run a fixed five times. The searches and details
// leave the count to the library.
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SimdjsonTraverse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ParseIndex)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadCachedIndex)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EnsureIndexFreshCache)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SearchEmptyQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNameSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCategory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Details200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  g_file = tovik::bench::list_file();
  g_data_dir = tovik::bench::bench_dir() / "data";
  fs::create_directories(g_data_dir / "cache");
  fs::path cached = ts::cache_file_path(g_data_dir / "cache");
  // copy_file fails when its target exists, so a copy left by an earlier run goes first. Removing
  // a missing file is no error.
  fs::remove(cached);
  fs::copy_file(g_file, cached);

  // Memory first, in a process that has held nothing large yet.
  const double mb = 1024.0 * 1024.0;
  const double file_mb = static_cast<double>(fs::file_size(g_file)) / mb;
  long base = status_kb("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  {
    auto index = ts::read_cached_index(g_file);
    if (!index) {
      std::cerr << index.error().detail() << "\n";
      return 1;
    }
    // The readings are in kB and base is taken off, so the cost of the bare process does not
    // count. With a base of 10240 kB, a peak of 215040 kB and a 100 MB file, this prints 200.0 MB
    // and 2.00x.
    long peak = status_kb("VmHWM:");
    long held = status_kb("VmRSS:");
    size_t versions = 0;
    for (auto& p : index->entries) versions += p.versions.size();
    std::printf("list: %.1f MB, %zu packages kept, %zu versions\n", file_mb, index->entries.size(), versions);
    std::printf("peak while loading: %.1f MB (%.2fx the file)\n", (peak - base) / 1024.0, (peak - base) / 1024.0 / file_mb);
    std::printf("held by the index:  %.1f MB (%.2fx the file)\n", (held - base) / 1024.0, (held - base) / 1024.0 / file_mb);
    // The measured index is moved, not loaded again, and serves all search and detail benchmarks.
    g_index = std::make_shared<const ts::PackageIndex>(std::move(*index));
  }
  // Steps through the entries by a prime, so the names come from all over the list. With 1000
  // entries it takes 0, 919, 838 and so on. The list must not be empty, as its size is the
  // divisor.
  for (size_t i = 0; i < 200; ++i) {
    g_names.push_back(g_index->entries[(i * 7919) % g_index->entries.size()].full_name);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
