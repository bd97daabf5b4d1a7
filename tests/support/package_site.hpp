// A Harness wired to a loopback Thunderstore whose package list a test builds package by
// package, each version served as a small archive, and a profile saved in the sandbox.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "install/mod_files.hpp"
#include "profile/profile.hpp"
#include "support/harness.hpp"
#include "support/thunderstore_fixture.hpp"
#include "support/zip_writer.hpp"
#include "thunderstore/index.hpp"

namespace tovik::test {

struct Ver {
  Ver(std::string n, std::vector<std::string> d = {}, std::string u = "")
      : number(std::move(n)), deps(std::move(d)), url(std::move(u)) {}
  std::string number;
  std::vector<std::string> deps;
  std::string url;  // empty: the fixture's archive address
};

struct PackageSite {
  ThunderstoreFixture site;
  Harness h{site.client_options()};
  json::Value list = json::Value::array();
  std::string id = "abcdef123456";

  // Adds a package; each version's archive holds "<name>.dll" with "<name> <version>" in it
  // (the BepInEx pack: a "winhttp.dll" loader).
  void add(const std::string& owner, const std::string& name, const std::vector<Ver>& versions) {
    json::Value vs = json::Value::array();
    for (const Ver& v : versions) {
      std::string url = v.url;
      if (url.empty()) {
        ZipWriter zip;
        if (owner + "-" + name == kBepInExPack)
          zip.add("BepInExPack_Valheim/winhttp.dll", "loader " + v.number);
        else
          zip.add(name + ".dll", name + " " + v.number);
        url = site.add_archive(owner, name, v.number, zip.bytes());
      }
      json::Value deps = json::Value::array();
      for (const auto& d : v.deps) deps.push_back(d);
      vs.push_back({{"version_number", v.number}, {"download_url", url}, {"dependencies", deps}});
    }
    list.push_back({{"name", name}, {"full_name", owner + "-" + name}, {"owner", owner}, {"versions", vs}});
  }
  void publish() { site.set_list(json::compact(list)); }
  [[nodiscard]] thunderstore::PackageIndex index() const { return *thunderstore::parse_index(json::compact(list)); }

  enum class Role { Unlinked, Owner, Follower };
  Profile save(std::vector<ModEntry> mods = {}, Role role = Role::Unlinked) {
    Profile p;
    p.id = id;
    p.name = "P";
    p.createdAt = "2025-01-01T00:00:00+00:00";
    p.mods = std::move(mods);
    if (role != Role::Unlinked) {
      p.sync.emplace();
      p.sync->server = "https://sync.tovik.test";
      p.sync->code = "CODE";
      p.sync->role = role == Role::Follower ? SyncRole::Follower : SyncRole::Owner;
    }
    EXPECT_TRUE(save_profile(h.data_dir(), p));
    return p;
  }
  [[nodiscard]] Profile load() const { return *load_profile(h.data_dir(), id); }
  [[nodiscard]] std::filesystem::path dir() const { return h.data_dir() / "profiles" / id; }

  static ModEntry mod(std::string name, std::string version = "1.0.0", bool enabled = true) {
    ModEntry m;
    m.fullName = std::move(name);
    m.version = std::move(version);
    m.enabled = enabled;
    return m;
  }
  // "name@version" plus "-off", "+local", "+server" for the flags.
  static std::vector<std::string> summary(const Profile& p) {
    std::vector<std::string> out;
    for (const auto& m : p.mods)
      out.push_back(m.fullName + "@" + m.version + (m.enabled ? "" : "-off") + (m.localExtra ? "+local" : "") +
                    (m.fromServer ? "+server" : ""));
    return out;
  }
  [[nodiscard]] int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : h.sink->events()) n += e.name == event;
    return n;
  }
};

}  // namespace tovik::test
