#include <gtest/gtest.h>

#include "core/util.hpp"
#include "install/install.hpp"
#include "install/mod_files.hpp"
#include "support/harness.hpp"
#include "support/thunderstore_fixture.hpp"
#include "support/zip_writer.hpp"
#include "thunderstore/index.hpp"

using namespace tovik;
using namespace tovik::test;
namespace ts = tovik::thunderstore;

namespace {

struct Ver {
  Ver(std::string n, std::vector<std::string> d, std::string u = "")
      : number(std::move(n)), deps(std::move(d)), url(std::move(u)) {}
  std::string number;
  std::vector<std::string> deps;
  std::string url;  // empty: the fixture's archive address
};

struct InstallTest : ::testing::Test {
  ThunderstoreFixture site;
  Harness h{site.client_options()};
  LanguageScope english{true};
  json::Value list = json::Value::array();
  const std::string id = "abcdef123456";

  // Adds a package to the list, serving one small archive per version.
  void add(const std::string& owner, const std::string& name, const std::vector<Ver>& versions) {
    json::Value vs = json::Value::array();
    for (const Ver& v : versions) {
      std::string url = v.url;
      if (url.empty()) {
        ZipWriter zip;
        if (owner + "-" + name == kBepInExPack) {
          zip.add("BepInExPack_Valheim/winhttp.dll", "loader " + v.number);
        } else {
          zip.add(name + ".dll", name + " " + v.number);
        }
        url = site.add_archive(owner, name, v.number, zip.bytes());
      }
      json::Value deps = json::Value::array();
      for (const auto& d : v.deps) deps.push_back(d);
      vs.push_back({{"version_number", v.number}, {"download_url", url}, {"dependencies", deps}});
    }
    list.push_back({{"name", name}, {"full_name", owner + "-" + name}, {"owner", owner}, {"versions", vs}});
  }
  void publish() { site.set_list(json::compact(list)); }
  ts::PackageIndex index() const { return *ts::parse_index(json::compact(list)); }

  Profile profile(std::vector<ModEntry> mods = {}, bool follower = false) {
    Profile p;
    p.id = id;
    p.name = "P";
    p.createdAt = "2025-01-01T00:00:00+00:00";
    p.mods = std::move(mods);
    if (follower) {
      p.sync.emplace();
      p.sync->server = "https://sync.tovik.test";
      p.sync->code = "CODE";
      p.sync->role = SyncRole::Follower;
    }
    EXPECT_TRUE(save_profile(h.data_dir(), p));
    return p;
  }
  fs::path dir() const { return h.data_dir() / "profiles" / id; }
  static ModEntry mod(std::string name, std::string version, bool enabled = true) {
    ModEntry m;
    m.fullName = std::move(name);
    m.version = std::move(version);
    m.enabled = enabled;
    return m;
  }
  static std::vector<std::string> names(const Profile& p) {
    std::vector<std::string> out;
    for (const auto& m : p.mods) out.push_back(m.fullName + "@" + m.version);
    return out;
  }
  std::string install_args(const std::string& full_name, const std::string& version = "null") const {
    return R"({"profileId":")" + id + R"(","fullName":")" + full_name + R"(","version":)" + version + "}";
  }
};

}  // namespace

TEST_F(InstallTest, InstallsAPackageWithItsDependenciesAndThePack) {
  add("denikson", "BepInExPack_Valheim", {{"5.4.2202", {}}});
  add("Own", "A", {{"2.0.0", {"Own-B-1.0.0", "denikson-BepInExPack_Valheim-5.4.2202"}}, {"1.0.0", {}}});
  add("Own", "B", {{"1.1.0", {}}, {"1.0.0", {}}});
  publish();
  profile();

  json::Value reply = h.ok("install_package", install_args("Own-A"));
  ASSERT_EQ(reply["mods"].size(), 3u);
  EXPECT_EQ(reply["mods"][0]["fullName"], "denikson-BepInExPack_Valheim");
  EXPECT_EQ(reply["mods"][1]["fullName"], "Own-A");
  EXPECT_EQ(reply["mods"][1]["version"], "2.0.0");
  EXPECT_EQ(reply["mods"][2]["fullName"], "Own-B");
  EXPECT_EQ(reply["mods"][2]["version"], "1.0.0");

  EXPECT_EQ(h.box.read("data/profiles/abcdef123456/winhttp.dll"), "loader 5.4.2202");
  EXPECT_EQ(h.box.read("data/profiles/abcdef123456/BepInEx/plugins/Own-A/A.dll"), "A 2.0.0");
  EXPECT_EQ(h.box.read("data/profiles/abcdef123456/BepInEx/plugins/Own-B/B.dll"), "B 1.0.0");
  EXPECT_TRUE(fs::exists(h.data_dir() / "cache/packages/Own-B-1.0.0.zip"));
  EXPECT_FALSE(fs::exists(h.data_dir() / "cache/packages/Own-B-1.0.0.part"));
  EXPECT_EQ(names(*load_profile(h.data_dir(), id)),
            (std::vector<std::string>{"denikson-BepInExPack_Valheim@5.4.2202", "Own-A@2.0.0", "Own-B@1.0.0"}));

  // Progress: download pieces, then "installing", in install order; "progress-done" last.
  auto events = h.sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "progress-done");
  std::vector<std::string> installing;
  for (const auto& e : events) {
    if (e.name != "progress") continue;
    auto p = *json::parse(e.payload);
    std::string label = p["label"];
    if (label.ends_with(" - installing")) installing.push_back(label);
  }
  EXPECT_EQ(installing, (std::vector<std::string>{"[1/3] BepInExPack_Valheim 5.4.2202 - installing",
                                                  "[2/3] B 1.0.0 - installing", "[3/3] A 2.0.0 - installing"}));

  // Again: only A is reinstalled, from the cache, without a request.
  const int before = site.requests("/live/repository/packages/Own-A-2.0.0.zip");
  h.sink->clear();
  h.ok("install_package", install_args("Own-A", R"("2.0.0")"));
  EXPECT_EQ(site.requests("/live/repository/packages/Own-A-2.0.0.zip"), before);
  std::vector<std::string> labels;
  for (const auto& e : h.sink->events())
    if (e.name == "progress") labels.push_back((*json::parse(e.payload))["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"[1/1] A 2.0.0 - installing"}));
}

TEST_F(InstallTest, RefusalsBeforeAnythingIsInstalled) {
  add("Own", "A", {{"1.0.0", {"Own-X-1.0.0", "Own-B-1.0.0", "Own-Y-1.0.0"}}});
  add("Own", "B", {{"1.0.0", {"Own-X-2.0.0"}}});
  add("Own", "C", {{"1.0.0", {}}});
  publish();
  profile({mod("Own-C", "1.0.0")}, /*follower=*/true);

  EXPECT_EQ(h.error("install_package", install_args("Own-A")), "Not found on Thunderstore: Own-X, Own-Y");
  EXPECT_EQ(h.error("install_package", install_args("Own-Nope")), "No such mod");
  EXPECT_EQ(h.error("install_package", install_args("Own-C")), "You already have this mod from the profile owner.");
  // Only the first load of the list ended a long operation.
  int done = 0;
  for (const auto& e : h.sink->events()) done += e.name == "progress-done";
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(fs::exists(h.data_dir() / "cache/packages"));
}

TEST_F(InstallTest, ResolvesRaisedVersionsAndSkipsHeldDependencies) {
  add("Own", "A", {{"1.0.0", {"Own-B-1.0.0", "Own-C-1.0.0", "Own-E-1.0.0", "bad", "Own-F-1.0.0-beta"}}});
  add("Own", "B", {{"1.0.0", {"Own-D-1.0.0"}}});
  add("Own", "C", {{"1.0.0", {"Own-D-2.0.0"}}});
  add("Own", "D", {{"2.0.0", {}}, {"1.0.0", {}}});
  add("Own", "E", {{"3.0.0", {}}});  // 1.0.0 no longer listed
  const auto idx = index();

  Profile p;
  auto got = resolve_install_list(idx, p, "Own-A", "1.0.0");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            (std::vector<std::pair<std::string, std::string>>{
                {"Own-D", "2.0.0"}, {"Own-E", "3.0.0"}, {"Own-C", "1.0.0"}, {"Own-B", "1.0.0"}, {"Own-A", "1.0.0"}}));

  p.mods = {mod("Own-D", "2.0.1"), mod("Own-E", "1.0.0"), mod("Own-A", "1.0.0")};
  got = resolve_install_list(idx, p, "Own-A", "0.0.0");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::pair<std::string, std::string>>{
                      {"Own-E", "3.0.0"}, {"Own-C", "1.0.0"}, {"Own-B", "1.0.0"}, {"Own-A", "1.0.0"}}));
}

TEST_F(InstallTest, DownloadAddressesAndCacheNamesAreChecked) {
  add("Own", "Http", {{"1.0.0", {}, "http://thunderstore.io/package/download/Own/Http/1.0.0/"}});
  add("Own", "Case", {{"1.0.0", {}, "https://Thunderstore.io/package/download/Own/Case/1.0.0/"}});
  add("Own", "Far", {{"1.0.0", {}, "https://thunderstore.io.evil.test/x.zip"}});
  add("Own", "Dots", {{"../../../evil", {}, "https://thunderstore.io/package/download/Own/Dots/x/"}});
  site.serve("/down", "");
  site.redirect("/package/download/Own/Down/1.0.0/", "http://gcdn.thunderstore.io/down");
  add("Own", "Down", {{"1.0.0", {}, "https://thunderstore.io/package/download/Own/Down/1.0.0/"}});
  add("Own", "Gone", {{"1.0.0", {}, "https://gcdn.thunderstore.io/missing.zip"}});
  const auto idx = index();
  // A cached archive does not make a refused address acceptable.
  h.box.write("data/cache/packages/Own-Http-1.0.0.zip", ZipWriter().add("a.dll", "a").bytes());
  Profile p = profile();

  auto attempt = [&](const std::string& name) {
    auto r = install_mods(h.state, p, {mod(name, "1.0.0")}, idx);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(attempt("Own-Http"),
            "Rejected a non-Thunderstore URL: http://thunderstore.io/package/download/Own/Http/1.0.0/");
  EXPECT_EQ(attempt("Own-Case"),
            "Rejected a non-Thunderstore URL: https://Thunderstore.io/package/download/Own/Case/1.0.0/");
  EXPECT_EQ(attempt("Own-Far"), "Rejected a non-Thunderstore URL: https://thunderstore.io.evil.test/x.zip");
  EXPECT_EQ(attempt("Own-Dots"), "Invalid version number: ../../../evil");
  EXPECT_TRUE(attempt("Own-Down").starts_with("Network error: ")) << "a redirect to http is not followed";
  EXPECT_EQ(site.requests("/down"), 0);
  EXPECT_EQ(attempt("Own-Gone"), "Network error: HTTP status 404 for url (https://gcdn.thunderstore.io/missing.zip)");
  EXPECT_EQ(attempt("Own-Missing"), "Not found on Thunderstore: Own-Missing");
  EXPECT_TRUE(p.mods.empty());
  EXPECT_EQ(h.sink->events().size(), 0u);
}

TEST_F(InstallTest, StopsAtTheFirstFailureKeepingEarlierItems) {
  add("Own", "A", {{"1.0.0", {}}});
  add("Own", "Z", {{"1.0.0", {}}});
  const auto idx = index();
  Profile p = profile({mod("own-a", "0.1.0"), mod("Own-Z", "0.5.0")});

  ModEntry custom = mod("Custom-Mine", "1.0.0");
  custom.custom = CustomFile{"Mine.dll", std::string(64, 'a'), 3};
  auto r = install_mods(h.state, p, {mod("Own-A", "9.9.9", false), custom, mod("Own-Z", "1.0.0")}, idx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Custom mod file Mine.dll is missing");
  // A recorded at its latest version, switched off; the list sorted by lower-cased name.
  EXPECT_EQ(names(p), (std::vector<std::string>{"own-a@0.1.0", "Own-A@1.0.0", "Own-Z@0.5.0"}));
  EXPECT_FALSE(p.mods[1].enabled);
  EXPECT_TRUE(fs::exists(dir() / "BepInEx/plugins/Own-A/A.dll.old"));

  // The custom file in place: installed, recorded with its record.
  h.box.write("data/cache/custom/" + std::string(64, 'a') + ".dll", "dll");
  ASSERT_TRUE(install_mods(h.state, p, {custom, mod("Own-Z", "1.0.0")}, idx));
  EXPECT_EQ(names(p), (std::vector<std::string>{"Custom-Mine@1.0.0", "own-a@0.1.0", "Own-A@1.0.0", "Own-Z@1.0.0"}));
  ASSERT_TRUE(p.mods[0].custom);
  EXPECT_EQ(p.mods[0].custom->file_name, "Mine.dll");
  EXPECT_EQ(h.box.read("data/profiles/abcdef123456/BepInEx/plugins/Custom-Mine/Mine.dll"), "dll");
}

TEST_F(InstallTest, AFailedItemStillSavesTheFinishedOnes) {
  std::string big(200'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string url = site.add_archive("Own", "B", "1.0.0", ZipWriter().add("B.dll", big).bytes(),
                                           ThunderstoreFixture::Transfer::Chunked);
  add("Own", "B", {{"1.0.0", {}, url}});
  add("Own", "A", {{"1.0.0", {"Own-C-1.0.0", "Own-B-1.0.0"}}});  // installs B, C, A
  add("Own", "C", {{"1.0.0", {}, "https://gcdn.thunderstore.io/broken.zip"}});
  publish();
  profile();

  EXPECT_EQ(h.error("install_package", install_args("Own-A")),
            "Network error: HTTP status 404 for url (https://gcdn.thunderstore.io/broken.zip)");
  EXPECT_EQ(names(*load_profile(h.data_dir(), id)), (std::vector<std::string>{"Own-B@1.0.0"}));
  auto events = h.sink->events();
  EXPECT_EQ(events.back().name, "progress-done");
  // Without a length the total is 0 and the count of bytes grows.
  uint64_t last = 0;
  int pieces = 0;
  for (const auto& e : events) {
    if (e.name != "progress") continue;
    auto p = *json::parse(e.payload);
    if (p["label"] != "[1/3] B 1.0.0") continue;
    EXPECT_EQ(p["total"], 0u);
    EXPECT_GT(p["done"].get<uint64_t>(), last);
    last = p["done"];
    ++pieces;
  }
  EXPECT_GE(pieces, 1);
  EXPECT_EQ(last, fs::file_size(h.data_dir() / "cache/packages/Own-B-1.0.0.zip"));
}
