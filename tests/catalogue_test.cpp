/*
 * Drives the package-list loader against local test servers and checks which source answers: the
 * index in memory, the cache file or a download. Most tests go through a harness that dispatches
 * commands by name, while others call the cache functions directly to pass their own size cap,
 * client or folder. Lists are generated with a distinct number of packages for the server and for
 * the cache file, so the returned count shows where the data came from. The fixture server's
 * request counter and the recorded progress events confirm the path taken. File times are set by
 * hand, since the age of the cache file decides whether it may be used.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/util.hpp"
#include "support/child.hpp"
#include "support/harness.hpp"
#include "support/https_server.hpp"
#include "support/sandbox.hpp"
#include "support/thunderstore_fixture.hpp"
#include "thunderstore/cache.hpp"

using namespace tovik;
using namespace std::chrono_literals;
namespace ts = tovik::thunderstore;

namespace {

using List = test::ThunderstoreFixture::List;

// Builds a compact package list whose values follow from the index: package i has the full name
// Own-P<i> and i downloads, so tests can predict counts, sort order and descriptions. Equal
// arguments give equal bytes, which lets a test compare a cache file with a fresh call instead of
// keeping a copy. The non-ASCII letters in the description exercise UTF-8 on the way through
// download, cache and search.
std::string list_of(int packages, int categories = 1, const std::string& prefix = "P") {
  json::Value list = json::Value::array();
  for (int i = 0; i < packages; ++i) {
    json::Value cats = json::Value::array();
    for (int c = 0; c < categories; ++c) cats.push_back("Cat" + std::to_string(c));
    list.push_back({{"name", prefix + std::to_string(i)},
                    {"full_name", "Own-" + prefix + std::to_string(i)},
                    {"owner", "Own"},
                    {"categories", cats},
                    {"date_created", "2024-01-01T00:00:00Z"},
                    {"versions",
                     {{{"version_number", "1.0.0"},
                       {"download_url", "https://thunderstore.io/package/download/Own/P/1.0.0/"},
                       {"description", "Opis ąę " + std::to_string(i)},
                       {"downloads", i}}}}});
  }
  return json::compact(list);
}

// The member order matters: the harness is initialised from the options of the server fixture, so
// the fixture has to be built first, and being declared first it also outlives the harness.
struct CatalogueTest : ::testing::Test {
  test::ThunderstoreFixture ts;
  test::Harness h{ts.client_options()};
  test::LanguageScope english{true};

  // The member and the namespace alias share the name ts. A name before :: is looked up only among
  // namespaces and types, so this still reaches the namespace function and not the member.
  std::filesystem::path cache_file() const { return ts::cache_file_path(h.data_dir() / "cache"); }
  std::filesystem::path part_file() const {
    auto p = cache_file();
    // Appending with += keeps the suffix in the file name; the / operator would make it a separate
    // path component.
    p += ".part";
    return p;
  }
  // A cache file with `list`, last written `age` ago.
  std::filesystem::file_time_type put_cache(const std::string& list, std::chrono::seconds age) {
    h.box.write("data/cache/index-valheim.json", list);
    auto t = std::chrono::file_clock::now() - age;
    std::filesystem::last_write_time(cache_file(), t);
    // Returns the time read back rather than t, because the file system may store it more coarsely
    // than the clock counts. Comparisons with fetchedAt need the stored value.
    return std::filesystem::last_write_time(cache_file());
  }
  // Produces the text expected in fetchedAt: the file time is moved to the system clock, floored
  // to 100-nanosecond units, then widened again for formatting. Without the floor, a file time
  // with finer digits would not match.
  std::string rfc(std::filesystem::file_time_type t) const {
    return rfc3339(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::floor<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
            std::chrono::file_clock::to_sys(t))));
  }
  bool slot_empty() {
    std::shared_lock lk(h.state.index_mutex);
    return !h.state.package_index;
  }
};

}  // namespace

// The arguments are the current time, the file's time and the forced flag. An age from zero up to,
// but not including, one hour counts as fresh unless the load is forced.
TEST(FreshnessTest, OneHourFromTheFileTime) {
  auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(ts::is_fresh(now, now - 59min, false));
  EXPECT_TRUE(ts::is_fresh(now, now, false));
  EXPECT_FALSE(ts::is_fresh(now, now - 59min, true)) << "forced";
  EXPECT_FALSE(ts::is_fresh(now, now - 3600s, false)) << "exactly one hour";
  // One 100-nanosecond unit short of the hour is the oldest age that still passes.
  EXPECT_TRUE(ts::is_fresh(now, now - 3600s + 100ns, false));
  EXPECT_FALSE(ts::is_fresh(now, now + 1s, false)) << "a future time";
  // 20 ns short of an hour, but a whole hour in 100-nanosecond units.
  auto tick = std::chrono::floor<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(now);
  // Both times are floored before subtraction: tick + 30ns becomes tick, and tick - 3600s + 50ns
  // becomes tick - 3600s, which leaves an age of exactly one hour.
  EXPECT_FALSE(ts::is_fresh(tick + 30ns, tick - 3600s + 50ns, false));
  EXPECT_TRUE(ts::is_fresh(tick + 30ns, tick + 50ns, false)) << "the same tick: age 0";
  // The file time lies 40 ns ahead of now, yet both floor to the same tick. It therefore has age 0
  // and is not treated as a future time like the one a second ahead.
  EXPECT_TRUE(ts::is_fresh(tick + 30ns, tick + 70ns, false)) << "a later tick only by nanoseconds";
}

TEST_F(CatalogueTest, FirstLoadDownloadsCachesAndAnswersInfo) {
  ts.set_list(list_of(3, 45));
  auto info = h.ok("load_index", R"({"force":false})");
  EXPECT_EQ(info["count"], 3);
  // Every package carries the same 45 categories, but the answer holds 30 of them, so the category
  // list is capped. Each one counts all 3 packages.
  ASSERT_EQ(info["categories"].size(), 30u);
  EXPECT_EQ(info["categories"][0]["count"], 3);
  EXPECT_EQ(info["fetchedAt"], rfc(std::filesystem::last_write_time(cache_file())));
  EXPECT_EQ(h.box.read("data/cache/index-valheim.json"), list_of(3, 45)) << "the decoded list, byte for byte";
  EXPECT_TRUE(ts.last_list_gzipped());
  EXPECT_FALSE(std::filesystem::exists(part_file())) << "renamed over the cache file";
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"progress", "progress-done"}));
  EXPECT_EQ(h.sink->events()[0].payload,
            R"({"label":"Downloading the mod list from Thunderstore…","done":0,"total":0})");

  // In memory now: answered at once, however old, without events or requests.
  h.sink->clear();
  // With the file gone, only the index in memory can answer the next call. The request count
  // staying at 1 rules out a second download.
  std::filesystem::remove(cache_file());
  EXPECT_EQ(h.ok("load_index", R"({"force":false})")["count"], 3);
  EXPECT_TRUE(h.sink->events().empty());
  EXPECT_EQ(ts.list_requests(), 1);
}

TEST_F(CatalogueTest, FreshCacheIsReadWithoutARequest) {
  // The cache holds 2 packages and the server offers 5, so a count of 2 can only come from the
  // file.
  auto t = put_cache(list_of(2), 59min);
  ts.set_list(list_of(5));
  auto info = h.ok("load_index", R"({"force":false})");
  EXPECT_EQ(info["count"], 2);
  EXPECT_EQ(info["fetchedAt"], rfc(t));
  EXPECT_EQ(ts.list_requests(), 0);
}

TEST_F(CatalogueTest, StaleOrFutureCacheIsDownloadedAgain) {
  // The first age sits right on the one-hour limit. The negative one puts the file ten minutes
  // into the future, since subtracting -600 s adds them.
  for (auto age : {std::chrono::seconds(3600), std::chrono::seconds(-600)}) {
    // A new harness for each age starts with an empty memory slot; with a shared one, the index
    // loaded in the first round would answer the second. The server fixture is shared, so its
    // request count is compared with the value taken before the call.
    test::Harness fresh(ts.client_options());
    fresh.box.write("data/cache/index-valheim.json", list_of(2));
    auto file = ts::cache_file_path(fresh.data_dir() / "cache");
    std::filesystem::last_write_time(file, std::chrono::file_clock::now() - age);
    int before = ts.list_requests();
    ts.set_list(list_of(4));
    EXPECT_EQ(fresh.ok("load_index", R"({"force":false})")["count"], 4) << age.count();
    EXPECT_EQ(ts.list_requests(), before + 1);
  }
}

// Covers three ways to fail: an error status, a page that is not JSON and a transfer that breaks
// off. In each case a cache file three days old is still preferred to an error, and fetchedAt
// reports the age of that file, not the time of the attempt.
TEST_F(CatalogueTest, FailedDownloadFallsBackToAnOldCache) {
  for (List mode : {List::ServerError, List::HtmlPage, List::CutOff}) {
    test::Harness fresh(ts.client_options());
    fresh.box.write("data/cache/index-valheim.json", list_of(2));
    auto file = ts::cache_file_path(fresh.data_dir() / "cache");
    std::filesystem::last_write_time(file, std::chrono::file_clock::now() - 72h);
    auto t = std::filesystem::last_write_time(file);
    ts.set_list(list_of(7));
    ts.set_list_mode(mode);
    auto info = fresh.ok("load_index", R"({"force":false})");
    EXPECT_EQ(info["count"], 2) << static_cast<int>(mode);
    EXPECT_EQ(info["fetchedAt"], rfc(t));
    EXPECT_EQ(fresh.box.read("data/cache/index-valheim.json"), list_of(2)) << "the cache file stays untouched";
    EXPECT_EQ(fresh.sink->names(), (std::vector<std::string>{"progress", "progress-done"}));
    // Nothing of the failed download stays.
    EXPECT_FALSE(std::filesystem::exists(fresh.data_dir() / "cache/index-valheim.json.part"));
  }
}

// Loads through search_packages rather than load_index, which shows that a command needing the
// index starts the same load and reports the same progress events.
TEST_F(CatalogueTest, FailedFirstLoadWithoutCacheEndsItsProgress) {
  // The HTML page arrives as a complete answer and fails only when parsed, hence its different
  // prefix. The other two fail during the transfer.
  const std::vector<std::pair<List, std::string>> cases = {
      {List::ServerError, "Network error: "}, {List::CutOff, "Network error: "}, {List::HtmlPage, "Invalid JSON data: "}};
  for (auto& [mode, prefix] : cases) {
    test::Harness fresh(ts.client_options());
    ts.set_list(list_of(3));
    ts.set_list_mode(mode);
    std::string err = fresh.error("search_packages", R"({"query":"","sort":"name","offset":0,"limit":40})");
    // rfind with position 0 can match only at the start of the string, so a result of 0 means the
    // error begins with the prefix.
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_EQ(fresh.sink->names(), (std::vector<std::string>{"progress", "progress-done"}));
    EXPECT_FALSE(std::filesystem::exists(fresh.data_dir() / "cache/index-valheim.json.part"));
    std::shared_lock lk(fresh.state.index_mutex);
    EXPECT_FALSE(fresh.state.package_index);
  }
  // The slot stayed empty, so the next call tries again.
  test::Harness again(ts.client_options());
  ts.set_list_mode(List::ServerError);
  int before = ts.list_requests();
  // Even an empty list of names needs the index, so this call makes the first, failing request.
  // The call after it makes the second, which accounts for before + 2.
  again.error("package_details", R"({"names":[]})");
  ts.set_list_mode(List::Good);
  EXPECT_EQ(again.ok("package_details", R"({"names":["Own-P1"]})")["Own-P1"]["name"], "P1");
  EXPECT_EQ(ts.list_requests(), before + 2);
  EXPECT_EQ(again.sink->names(), (std::vector<std::string>{"progress", "progress-done", "progress", "progress-done"}));
}

TEST_F(CatalogueTest, ForcedLoadRefreshesOrFallsBack) {
  ts.set_list(list_of(3));
  h.ok("load_index", R"({"force":false})");
  h.sink->clear();

  // A fresh cache does not stop a forced load.
  ts.set_list(list_of(6));
  EXPECT_EQ(h.ok("load_index", R"({"force":true})")["count"], 6);
  EXPECT_EQ(h.sink->events()[0].payload, R"({"label":"Refreshing the mod list…","done":0,"total":0})");
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"progress", "progress-done"}));

  // No network: the cache file is read again, whatever its age.
  auto t = put_cache(list_of(4), 72h);
  ts.set_list_mode(List::ServerError);
  h.sink->clear();
  auto info = h.ok("load_index", R"({"force":true})");
  EXPECT_EQ(info["count"], 4);
  EXPECT_EQ(info["fetchedAt"], rfc(t));
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"progress", "progress-done"}));

  // No network and no cache: an error after both events; the index in memory stays.
  std::filesystem::remove(cache_file());
  h.sink->clear();
  EXPECT_EQ(h.error("load_index", R"({"force":true})").rfind("Network error: ", 0), 0u);
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"progress", "progress-done"}));
  // However long a redirect made the address, the error quotes 200 characters of it.
  ts.set_list_mode(List::ToFarMissing);
  EXPECT_EQ(h.error("load_index", R"({"force":true})"),
            "Network error: HTTP status 404 for url (https://thunderstore.io/" + std::string(176, 'm') + "…)");
  // The failed forced loads have left the 4-package index in place. With the cache file removed
  // and the server still failing, nothing else could supply it.
  EXPECT_EQ(h.ok("load_index", R"({"force":false})")["count"], 4);
}

TEST_F(CatalogueTest, ListDownloadStaysOnHttpsAndGivesUpWhenStalled) {
  ts.set_list(list_of(400));
  // Where a redirect to http would lead: a plain server with a list of its own.
  httplib::Server plain;
  // Atomic because the plain server's handler raises it on another thread while the test reads it.
  std::atomic<int> plain_requests = 0;
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_requests;
    res.set_content(list_of(2), "application/json");
  });
  // Binding before the thread starts makes the port known here, in time to put it into the
  // client's options.
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { plain.listen_after_bind(); });
  HttpOptions options = ts.client_options();
  // Sends connections for port 80 of the host to the plain server. If the client did follow the
  // redirect, it would land there and be counted, so a count of 0 means that it refused.
  options.connect_to.push_back("thunderstore.io:80:127.0.0.1:" + std::to_string(port));
  // Keeps the stalled case short and fixes the number expected in its message.
  options.stall_timeout = 1s;
  test::Harness fresh(options);

  ts.set_list_mode(List::ToHttp);
  std::string e = fresh.error("load_index", R"({"force":false})");
  EXPECT_TRUE(e.starts_with("Network error: ")) << e;
  EXPECT_EQ(plain_requests, 0);

  ts.set_list_mode(List::Stalled);
  e = fresh.error("load_index", R"({"force":false})");
  EXPECT_NE(e.find("no data received for 1 seconds"), std::string::npos) << e;
  // stop makes listen_after_bind return, so the join can finish. The checks since the thread was
  // started are EXPECTs for a reason: an ASSERT would leave the function early, and destroying a
  // thread that is still joinable terminates the program.
  plain.stop();
  serving.join();
}

TEST_F(CatalogueTest, AListPastTheCapOnceDecodedIsRefusedAndTheOlderCacheServes) {
  // The production cap is 1 GiB, too much to send in a test, so the calls below pass a cap of
  // their own: 1 << 20, the 1048576 bytes named in the error.
  EXPECT_EQ(ts::kMaxPackageListBytes, uint64_t{1} << 30);
  const uint64_t cap = 1 << 20;
  // Megabytes of blanks after a small list: a few kilobytes as sent.
  ts.set_list(list_of(3) + std::string(4 << 20, ' '));
  auto client = HttpClient::create(ts.client_options()).value();
  const auto dir = h.data_dir() / "cache";
  auto refused = ts::load_or_download_index(dir, *client, true, cap);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "Network error: the package list is larger than 1048576 bytes once decoded "
            "(url https://thunderstore.io/c/valheim/api/v1/package/)");
  // Polled rather than read once, because the client can give up before the server's thread has
  // finished with its answer.
  EXPECT_TRUE(test::wait_for([&] { return ts.last_list_gzipped(); })) << "sent compressed";
  EXPECT_FALSE(std::filesystem::exists(part_file())) << "what was written of it is gone";
  EXPECT_FALSE(std::filesystem::exists(cache_file()));

  // The server still sends the oversized list. The difference from the refusal above is that there
  // is now a file to fall back on, so the same call succeeds with its 2 packages.
  put_cache(list_of(2), 72h);
  auto older = ts::load_or_download_index(dir, *client, true, cap);
  ASSERT_TRUE(older.has_value()) << older.error().text();
  EXPECT_EQ(older->entries.size(), 2u);
  EXPECT_EQ(h.box.read("data/cache/index-valheim.json"), list_of(2));

  // The same answer fits under 8 MiB, and the blanks after the closing bracket do not disturb the
  // parser. This shows that size alone caused the refusal.
  auto within = ts::load_or_download_index(dir, *client, true, 8 << 20);
  ASSERT_TRUE(within.has_value()) << within.error().text();
  EXPECT_EQ(within->entries.size(), 3u);

  // The cap itself is within it: a list of exactly the cap is kept, one a byte longer is not.
  const std::string list = list_of(5) + std::string(100'000, ' ');
  ts.set_list(list);
  std::filesystem::remove(cache_file());  // else the older list would serve in its place
  auto over = ts::load_or_download_index(dir, *client, true, list.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().text().starts_with("Network error: the package list is larger than")) << over.error().text();
  auto exact = ts::load_or_download_index(dir, *client, true, list.size());
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  EXPECT_EQ(exact->entries.size(), 5u);
}

TEST_F(CatalogueTest, ConcurrentForcedLoadsDownloadOneAtATimeAndLeaveAWholeCacheFile) {
  // Each answer differs in length and takes a while, so overlapping writes of the one
  // ".part" file would mix them.
  ts.set_list(list_of(400, 3));
  ts.set_list_mode(List::Trickle);
  std::vector<std::future<Reply>> calls;
  // launch::async gives each call a thread of its own; with the default policy the calls could be
  // deferred and run one after another inside get.
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] {
    return h.call("load_index", R"({"force":true})");
  }));
  for (auto& c : calls) {
    Reply r = c.get();
    EXPECT_TRUE(r.ok) << r.json;
  }
  // Four requests show that waiting calls do not share the result of the one before them: each
  // forced load downloads for itself, but only once the previous transfer is over.
  EXPECT_EQ(ts.list_requests(), 4);
  EXPECT_EQ(ts.most_lists_at_once(), 1);
  const std::string cached = h.box.read("data/cache/index-valheim.json");
  const std::string list = list_of(400, 3);
  // The trickled answers are the list followed by up to 3 blanks. The cache file must therefore be
  // the whole list plus fewer than 4 characters, none of them anything but a blank; the search
  // also returns npos when there is no tail at all.
  ASSERT_TRUE(cached.starts_with(list));
  EXPECT_LT(cached.size() - list.size(), 4u);
  EXPECT_EQ(cached.find_first_not_of(' ', list.size()), std::string::npos);
}

TEST_F(CatalogueTest, SearchAndDetailsThroughTheDispatcher) {
  ts.set_list(list_of(45));
  // The query has blanks around it and capital letters, while the descriptions hold "ąę", so a
  // match on all 45 needs trimming and case folding beyond ASCII. Sorted by downloads from 44 down
  // to 0, offset 40 leaves P4 to P0, which is why 5 items come back and P4 leads.
  auto r = h.ok("search_packages", R"({"query":" ĄĘ ","category":null,"sort":"downloads","offset":40,"limit":40})");
  EXPECT_EQ(r["total"], 45);
  ASSERT_EQ(r["items"].size(), 5u);
  EXPECT_EQ(r["items"][0]["fullName"], "Own-P4");
  // Compares the keys as a sequence, so their order in the answer is checked along with their
  // names.
  auto keys = std::vector<std::string>{};
  for (auto& [k, v] : r["items"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fullName", "name", "owner", "description", "icon", "latestVersion",
                                             "downloads", "rating", "dateUpdated", "categories", "deprecated",
                                             "packageUrl", "dependencyCount", "fileSize"}));
  EXPECT_EQ(h.ok("search_packages", R"({"query":"","category":"Cat0","sort":"name","offset":0,"limit":250})")["items"]
                .size(),
            45u);
  // One name is asked for twice and one is unknown. The answer is keyed by name, so the repeat
  // collapses, and the unknown name is left out without an error.
  auto d = h.ok("package_details", R"({"names":["Own-P1","Own-P99","Own-P1"]})");
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d["Own-P1"]["description"], "Opis ąę 1");
  EXPECT_NE(h.error("search_packages", R"({"query":"","sort":"name","offset":-1,"limit":40})")
                .find("invalid args `offset` for command `search_packages`"),
            std::string::npos);
  EXPECT_NE(h.error("load_index", "{}").find("invalid args `force`"), std::string::npos);
}

TEST_F(CatalogueTest, UnreadableFreshCacheIsDownloadedAgain) {
  // Well-formed JSON, and fresh by age, but not a usable package list. A cache file that fails to
  // parse is treated like a missing one, and the download then replaces it.
  put_cache("[{\"name\":null}]", 1min);
  ts.set_list(list_of(3));
  EXPECT_EQ(h.ok("load_index", R"({"force":false})")["count"], 3);
  EXPECT_EQ(ts.list_requests(), 1);
  EXPECT_EQ(h.box.read("data/cache/index-valheim.json"), list_of(3));
}

TEST_F(CatalogueTest, FileFaultsWhileCachingFallBackOrFail) {
  // The temporary file's place is taken by a folder, so it cannot be created.
  std::filesystem::create_directories(part_file());
  ts.set_list(list_of(3));
  std::string err = h.error("load_index", R"({"force":false})");
  EXPECT_EQ(err.rfind("File error: ", 0), 0u) << err;
  EXPECT_EQ(h.sink->names(), (std::vector<std::string>{"progress", "progress-done"}));

  // The obstacle is still there, so the forced download fails again, but this time an older file
  // can answer and has to keep its content.
  put_cache(list_of(2), 2h);
  EXPECT_EQ(h.ok("load_index", R"({"force":true})")["count"], 2);
  EXPECT_EQ(h.box.read("data/cache/index-valheim.json"), list_of(2));
}

// A full disk (a file-size limit in a child process) while the list downloads: no ".part"
// file stays to keep the disk full, and an older cache file is still used.
TEST_F(CatalogueTest, AFullDiskLeavesNoPartFile) {
  // Each record takes more than 200 bytes, so 400 of them far exceed the 50,000-byte limit set for
  // the child and the write fails partway.
  ts.set_list(list_of(400));
  for (const bool with_cache : {false, true}) {
    SCOPED_TRACE(with_cache ? "with an older cache file" : "without a cache file");
    if (with_cache) put_cache(list_of(2), 72h);
    const test::ChildEnd end = test::run_in_child(
        [&] {
          // The client is created inside the lambda so that it belongs to the child. The result
          // goes back as text, either the number of packages or the error.
          auto client = HttpClient::create(ts.client_options()).value();
          auto index = ts::load_or_download_index(h.data_dir() / "cache", *client, false);
          return index ? std::to_string(index->entries.size()) : index.error().text();
        },
        50'000);
    if (with_cache) {
      // The cache file is three days old, so even an unforced load tries the download first. The 2
      // packages come from the fallback after the write has failed.
      EXPECT_EQ(end.said, "2");
    } else {
      EXPECT_TRUE(end.said.starts_with("File error: File too large")) << end.said;
    }
    EXPECT_FALSE(std::filesystem::exists(part_file()));
  }
}

TEST_F(CatalogueTest, ALinkAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  h.box.write("outside/victim.txt", "keep me");
  std::filesystem::create_directories(h.data_dir() / "cache");
  std::filesystem::create_symlink(h.box / "outside" / "victim.txt", part_file());
  ts.set_list(list_of(3));
  EXPECT_EQ(h.ok("load_index", R"({"force":false})")["count"], 3);
  // Opening the temporary name through the link would have overwritten this file, and renaming the
  // link would have left the cache file pointing outside the cache folder. The last check covers
  // that second case.
  EXPECT_EQ(h.box.read("outside/victim.txt"), "keep me");
  EXPECT_EQ(h.box.read("data/cache/index-valheim.json"), list_of(3));
  EXPECT_FALSE(std::filesystem::is_symlink(cache_file()));
}

TEST_F(CatalogueTest, FetchedAtIsTheFileTimeInHundredNanosecondUnits) {
  h.box.write("data/cache/index-valheim.json", list_of(1));
  auto t = std::chrono::file_clock::now() - 10min;
  // Whole seconds plus a fixed fraction make the digits predictable: 123456789 ns is cut to
  // 1234567 units of 100 ns and printed with nine digits as .123456700.
  t = std::chrono::floor<std::chrono::seconds>(t) + 123456789ns;
  std::filesystem::last_write_time(cache_file(), t);
  auto at = h.ok("load_index", R"({"force":false})")["fetchedAt"].get<std::string>();
  EXPECT_NE(at.find(".123456700+00:00"), std::string::npos) << at;
}

// Two copies of the program share the data folder but not their locks. A download that
// another copy finishes while this one is still writing neither cuts nor mixes this one's
// file, each answers the list it received, and the cache file is one of them whole.
TEST(TwoCopiesTest, DownloadsAtOnceNeverMixTheirFiles) {
  test::Sandbox box;
  const auto cache_dir = box / "cache";
  const std::string first = list_of(300, 1, "A");
  const std::string second = list_of(120, 1, "B");
  test::StallGate gate;
  std::atomic<int> requests = 0;
  test::HttpsServer server;
  server.routes().Get(test::ThunderstoreFixture::kListPath, [&](const httplib::Request&, httplib::Response& res) {
    if (++requests > 1) {
      res.set_content(second, "application/json");
      return;
    }
    // The first answer sends half, then waits until the other copy is done.
    res.set_content_provider(first.size(), "application/json",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               // The provider is called first with offset 0 and sends half. The
                               // next call has an offset above 0 and blocks at the gate until the
                               // test releases it, then sends the rest.
                               if (offset > 0) gate.hold();
                               const size_t n = offset == 0 ? first.size() / 2 : first.size() - offset;
                               sink.write(first.data() + offset, n);
                               return true;
                             });
  });
  server.start();
  auto client_a = HttpClient::create(server.client_options()).value();
  auto client_b = HttpClient::create(server.client_options()).value();
  auto part = ts::cache_file_path(cache_dir);
  part += ".part";

  auto a = std::async(std::launch::async, [&] { return ts::load_or_download_index(cache_dir, *client_a, true); });
  // Waits until exactly the first half has reached the temporary file, which proves that the first
  // download is in the middle of writing. Starting the second one sooner could let it take the
  // first answer. When the file does not exist yet, the error overload returns a value that cannot
  // equal the half.
  ASSERT_TRUE(test::wait_for([&] {
    std::error_code ec;
    return std::filesystem::file_size(part, ec) == first.size() / 2;
  }));
  // Runs to its end on this thread while the first download is held, so its rename happens with
  // the other file half written.
  auto b = ts::load_or_download_index(cache_dir, *client_b, true);
  gate.release();
  auto a_index = a.get();
  client_a.reset();  // their kept-alive connections would hold the server's stop
  client_b.reset();
  server.stop();

  ASSERT_TRUE(b) << b.error().detail();
  EXPECT_EQ(b->entries.size(), 120u);
  ASSERT_TRUE(a_index) << a_index.error().detail();
  EXPECT_EQ(a_index->entries.size(), 300u);
  const std::string cached = box.read("cache/index-valheim.json");
  // Which list ends up in the cache depends on who renames last, so either is accepted, but only
  // complete.
  EXPECT_TRUE(cached == first || cached == second) << cached.size();
}

// The cache file is mapped, not read: the reader's padding past its end reads as zeros
// wherever the file ends, and the pages handed back while a long list is read come again
// from the file, so a fault far into it is placed as in the same bytes held in memory.
TEST(CacheFileTest, MappedListsReadAsListsHeldInMemory) {
  test::Sandbox box;
  const auto file = ts::cache_file_path(box / "cache");
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const std::string one = list_of(1);
  // The sizes surround a page boundary. At page - 40 the last page has 40 zero bytes after the
  // file's end, at page - 1 a single one, and at page none, so reading on would leave the mapping.
  // At page + 1 a second page holds just one byte. Newlines fill the file up, as white space is
  // valid after the list.
  for (size_t size : {page - 40, page - 1, page, page + 1}) {
    box.write("cache/index-valheim.json", one + std::string(size - one.size(), '\n'));
    auto index = ts::read_cached_index(file);
    ASSERT_TRUE(index) << size << ": " << index.error().detail();
    EXPECT_EQ(index->entries.size(), 1u) << size;
  }
  // A mapping of length zero is refused by mmap, so an empty file needs its own path; it must give
  // the same error as parsing empty text.
  box.write("cache/index-valheim.json", "");
  EXPECT_EQ(ts::read_cached_index(file).error().detail(), ts::parse_index("").error().detail()) << "an empty file";

  auto record = [](int i, const std::string& downloads) {
    return R"({"name":"P)" + std::to_string(i) + R"(","full_name":"Own-P)" + std::to_string(i) +
           R"(","owner":"Own","categories":["Cat"],"versions":[{"version_number":"1.0.0","download_url":)"
           R"("https://thunderstore.io/package/download/Own/P/1.0.0/","description":"Opis \u0105\u0119 ą","downloads":)" +
           downloads + "}]}";
  };
  // White space makes the list long at little cost to read.
  std::string good = "[\n";
  for (int i = 0; i < 10000; ++i) good += record(i, std::to_string(i)) + ",\n" + std::string(800, ' ');
  ASSERT_GT(good.size(), size_t{9} << 20) << "longer than the step in which pages are given back";
  // The first tail is valid JSON with a value that is refused, the second lacks a colon and breaks
  // the syntax. Both kinds of fault must give the same message, mapped or held, and name the right
  // line.
  for (const std::string& tail : {record(10000, "-1") + "]", std::string(R"({"name" "x"}])")}) {
    box.write("cache/index-valheim.json", good + tail);
    auto mapped = ts::read_cached_index(file);
    auto held = ts::parse_index(good + tail);
    ASSERT_FALSE(mapped) << tail;
    ASSERT_FALSE(held) << tail;
    EXPECT_EQ(mapped.error().text(), held.error().text());
    EXPECT_NE(mapped.error().detail().find("at line 10002 column"), std::string::npos) << mapped.error().detail();
  }
  box.write("cache/index-valheim.json", good + record(10000, "1") + "]");
  auto whole = ts::read_cached_index(file);
  ASSERT_TRUE(whole) << whole.error().detail();
  ASSERT_EQ(whole->entries.size(), 10001u);
  EXPECT_EQ(whole->entries.back().description, "Opis ąę ą");
  // An entry from the middle of the list, whose pages lie far behind the end of parsing, must
  // still have its strings intact.
  EXPECT_EQ(whole->entries[5000].versions[0].download_url, "https://thunderstore.io/package/download/Own/P/1.0.0/");
}

TEST(ThunderstoreFixtureTest, ServesArchivesByLengthOrChunkedBehindARedirect) {
  test::ThunderstoreFixture ts;
  auto client = HttpClient::create(ts.client_options()).value();
  std::string bytes(200000, '\0');
  // Multiplying by the odd number 31 runs through all 256 byte values, zero included, so handling
  // the body as text or cutting it at a zero byte would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  for (auto transfer : {test::ThunderstoreFixture::Transfer::Length, test::ThunderstoreFixture::Transfer::Chunked}) {
    std::string version = transfer == test::ThunderstoreFixture::Transfer::Length ? "1.0.0" : "2.0.0";
    std::string url = ts.add_archive("Own", "Pkg", version, bytes, transfer);
    EXPECT_EQ(url, "https://thunderstore.io/package/download/Own/Pkg/" + version + "/");
    HttpRequest req;
    req.url = url;
    req.https_only = true;
    auto r = client->send(req);
    ASSERT_TRUE(r) << r.error().detail();
    EXPECT_EQ(r->status, 200);
    // The result carries the address reached after the redirect, not the one requested.
    EXPECT_EQ(r->url, "https://gcdn.thunderstore.io/live/repository/packages/Own-Pkg-" + version + ".zip");
    EXPECT_EQ(r->body, bytes);
    // A chunked answer has no Content-Length header, so the length is known in just one of the two
    // cases, while the body is the same in both.
    EXPECT_EQ(r->content_length().has_value(), transfer == test::ThunderstoreFixture::Transfer::Length);
  }
  HttpRequest nope;
  nope.url = "https://gcdn.thunderstore.io/nope.zip";
  auto missing = client->send(nope);
  // At this level a 404 is a completed exchange: send succeeds and the caller has to look at the
  // status. It is the list loader that turns such a status into an error.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(ts.requests("/live/repository/packages/Own-Pkg-1.0.0.zip"), 1);
}
