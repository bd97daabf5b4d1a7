/*
 * Pins down how Thunderstore names, versions, package lists and searches behave, edge cases
 * included. The helpers build package lists as JSON values, turn them into text and send them
 * through parse_index, so most index and search tests run the real reader rather than hand-made
 * structures. Tests of malformed input pass raw JSON text instead, because a JSON value cannot
 * hold duplicate keys, bad escapes or broken brackets. The search tests then query the parsed
 * index and compare totals, order and written JSON. Each test builds its own data, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "core/json.hpp"
#include "thunderstore/index.hpp"
#include "thunderstore/names.hpp"
#include "thunderstore/search.hpp"

using namespace tovik;
using namespace tovik::thunderstore;

namespace {

using V = std::optional<Version>;

// Builds a version with just the two fields the reader insists on. Members of extra are written
// last, so they can add a field or replace a default.
json::Value version(std::string number, json::Value extra = json::Value::object()) {
  json::Value v = {{"version_number", number},
                   {"download_url", "https://thunderstore.io/package/download/x/" + number + "/"}};
  for (auto& [k, item] : extra.items()) v[k] = item;
  return v;
}

// Splits at the first hyphen: "Owner-Name-Extra" gives owner "Owner" and name "Name-Extra".
// Without a hyphen the whole text serves as both. The default single version matters, since a
// package with no versions is dropped from the index.
json::Value package(const std::string& full_name, json::Value extra = json::Value::object()) {
  auto dash = full_name.find('-');
  json::Value p = {{"name", dash == std::string::npos ? full_name : full_name.substr(dash + 1)},
                   {"full_name", full_name},
                   {"owner", full_name.substr(0, dash)},
                   {"versions", json::Value::array({version("1.0.0")})}};
  // Assignment replaces a whole member, so a "versions" array in extra takes the place of the
  // default one and is not merged with it.
  for (auto& [k, item] : extra.items()) p[k] = item;
  return p;
}

// Goes through text on purpose, so that the parser is exercised too. EXPECT is used because the
// ASSERT macros return without a value and cannot stand in a function that returns one; after a
// failed parse the caller goes on with an empty index.
PackageIndex index_of(const json::Value& list) {
  auto r = parse_index(json::compact(list));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().detail());
  return r ? std::move(*r) : PackageIndex{};
}

}  // namespace

// A full name has exactly one hyphen, with ASCII letters, digits or underscores on both sides. A
// third part, such as a version, makes it invalid, as does any accented letter.
TEST(NamesTest, FullNames) {
  for (const char* ok : {"Owner-Name", "a_b-C9_d", "_-_"}) EXPECT_TRUE(is_valid_full_name(ok)) << ok;
  for (const char* bad : {"OwnerName", "-Name", "Owner-", "", "Owner-Name-1.2.3", "Owner--Name", "Own er-Name",
                          "Owner-Na.me", "Ówner-Name", "Owner-Nameé"}) {
    EXPECT_FALSE(is_valid_full_name(bad)) << bad;
  }
}

// White space is trimmed at the ends only, Unicode spaces included, so "1. 2.3" fails. Each of the
// three parts may carry a plus sign and leading zeros, but must fit in 32 unsigned bits:
// 4294967295 is taken, while 4294967296 is refused instead of wrapping to 0.
TEST(NamesTest, VersionTable) {
  const std::vector<std::pair<std::string, V>> cases = {
      {"1.2.3", Version{1, 2, 3}},
      {"  1.2.3  ", Version{1, 2, 3}},
      {"1.2.3\n", Version{1, 2, 3}},
      {"\u00A01.2.3\u3000", Version{1, 2, 3}},
      {"+1.+2.+3", Version{1, 2, 3}},
      {"01.02.003", Version{1, 2, 3}},
      {"4294967295.0.0", Version{4294967295u, 0, 0}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"1.2.+", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"4294967296.0.0", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << "'" << text << "'";
}

// Parts compare as numbers, so 1.10.0 is above 1.9.0 although it sorts lower as text. A text that
// does not parse counts as 0.0.0, which makes "junk" equal to 0.0.0 and less than 0.0.1.
TEST(NamesTest, CompareVersions) {
  EXPECT_EQ(compare_versions("1.10.0", "1.9.0"), std::strong_ordering::greater);
  EXPECT_EQ(compare_versions("2.0.0", "1.99.99"), std::strong_ordering::greater);
  EXPECT_EQ(compare_versions("junk", "0.0.0"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("junk", "0.0.1"), std::strong_ordering::less);
  EXPECT_EQ(compare_versions("1.2.3", " 01.2.3"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("+1.2.3", "1.2.3"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("4294967295.0.0", "1.0.0"), std::strong_ordering::greater);
}

// The split is at the last hyphen; what follows must parse as a version and what precedes must
// itself contain a hyphen. That is why "Name-1.2.3" fails, and "Owner-Name-1.2.3-beta" too, as its
// last part is "beta". The version comes back as written, with its leading space, not normalised.
TEST(NamesTest, DependencyTexts) {
  using P = std::optional<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, P>> cases = {
      {"Owner-Name-1.2.3", P{{"Owner-Name", "1.2.3"}}},
      {"A-B-C-1.0.0", P{{"A-B-C", "1.0.0"}}},
      {"Owner-Name- 1.2.3", P{{"Owner-Name", " 1.2.3"}}},
      {"Name-1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"Owner-Name-1.2", std::nullopt},
      {"Owner-Name", std::nullopt},
      {"Owner-Name-1.2.3-beta", std::nullopt},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(parse_dependency(text), want) << text;
  // dependency_name cuts at the last hyphen without checking that a version follows, so a bare
  // "Owner-Name" loses its second half. Callers must pass a full dependency text to get a package
  // name back.
  EXPECT_EQ(dependency_name("Owner-Name-1.2.3"), "Owner-Name");
  EXPECT_EQ(dependency_name("Owner-Name"), "Owner");
  EXPECT_EQ(dependency_name("-x"), "");
  EXPECT_EQ(dependency_name("NoHyphen"), std::nullopt);
}

TEST(IndexTest, EmptyListAndKeptPackages) {
  auto empty = parse_index("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_TRUE(empty->categories.empty());
  EXPECT_EQ(find_package(*empty, "A-B"), nullptr);

  json::Value list = json::Value::array();
  // Three of these five packages are dropped without failing the parse: one has an empty version
  // list, one has two hyphens in its full name, and "Bare-Bare" has no versions field. Unknown
  // fields, however nested, are skipped.
  list.push_back(package("Owner-Name", {{"versions", json::Value::array()}, {"categories", {"Tools"}}}));
  list.push_back(package("Owner-Name-Extra", {{"categories", {"Tools"}}}));
  list.push_back(package("Dup-Pkg", {{"rating_score", 1}}));
  list.push_back(package("Dup-Pkg", {{"rating_score", -3}, {"extra", {{"a", {1, 2, {{"b", nullptr}}}}}}, {"x", "y"}}));
  list.push_back({{"name", "Bare"}, {"full_name", "Bare-Bare"}, {"owner", "Bare"}});
  auto idx = index_of(list);
  // Both "Dup-Pkg" entries stay in the index, but a lookup gives the later one, with rating -3.
  // The categories are empty because a dropped package adds nothing to the counts.
  ASSERT_EQ(idx.entries.size(), 2u);
  EXPECT_TRUE(idx.categories.empty());
  EXPECT_EQ(find_package(idx, "Owner-Name"), nullptr);
  EXPECT_EQ(find_package(idx, "Owner-Name-Extra"), nullptr);
  ASSERT_NE(find_package(idx, "Dup-Pkg"), nullptr);
  EXPECT_EQ(find_package(idx, "Dup-Pkg")->rating_score, -3);
  EXPECT_EQ(find_package(idx, "dup-pkg"), nullptr);
}

TEST(IndexTest, RecordsCategoriesAndVersions) {
  json::Value list = json::Value::array();
  // Deprecated and adult packages are still indexed and still add to the category counts; it is
  // the search that hides them.
  list.push_back(package("A-Deprecated", {{"is_deprecated", true}, {"categories", {"Tools", "Misc"}}}));
  list.push_back(package("A-Adult", {{"has_nsfw_content", true}, {"categories", {"Tools", "tools"}}}));
  list.push_back(package("A-Twice", {{"categories", {"Server", "Server", "Server"}}}));
  list.push_back(package(
      "A-Multi",
      {{"package_url", "https://thunderstore.io/c/valheim/p/A/Multi/"},
       {"date_updated", "2024-01-02T03:04:05.123456Z"},
       {"is_pinned", true},
       {"versions",
        {version("2.0.0", {{"description", "Nowy opis ÆON"}, {"icon", "https://x/icon.png"}, {"downloads", 10},
                           {"dependencies", {"B-C-1.0.0"}}, {"file_size", 123}}),
         version("1.0", {{"description", "old"}, {"icon", "old"}, {"downloads", 18446744073709551615ull}})}}}));
  auto idx = index_of(list);
  ASSERT_EQ(idx.entries.size(), 4u);
  // Categories are told apart by case, so "Tools" and "tools" are two of the four. The count is of
  // mentions, not packages: "Server" reaches 3 from a single package, and so comes ahead of
  // "Tools" with 2.
  ASSERT_EQ(idx.categories.size(), 4u);
  EXPECT_EQ(idx.categories[0].name, "Server");
  EXPECT_EQ(idx.categories[0].count, 3u);
  EXPECT_EQ(idx.categories[1].name, "Tools");
  EXPECT_EQ(idx.categories[1].count, 2u);
  const Package* m = find_package(idx, "A-Multi");
  ASSERT_NE(m, nullptr);
  // Description and icon come from the first version in the list, while downloads are added over
  // both. Here 10 plus the largest 64-bit value would wrap to 9, so the sum stops at the maximum.
  EXPECT_EQ(m->description, "Nowy opis ÆON");
  EXPECT_EQ(m->icon, "https://x/icon.png");
  EXPECT_EQ(m->downloads, UINT64_MAX) << "sum over all versions, saturated";
  EXPECT_TRUE(m->is_pinned);
  EXPECT_EQ(m->date_updated, "2024-01-02T03:04:05.123456Z");
  ASSERT_EQ(m->versions.size(), 2u);
  EXPECT_EQ(m->versions[0].dependencies, std::vector<std::string>{"B-C-1.0.0"});
  EXPECT_EQ(m->versions[0].file_size, 123u);
  // Lookup is by exact text, without parsing or trimming, so even "1.0", which is not a valid
  // version number, can be found. The result points into the package's own versions and lives no
  // longer than they do.
  EXPECT_EQ(find_version(*m, "1.0"), &m->versions[1]);
  EXPECT_EQ(find_version(*m, "2.0"), nullptr);
  EXPECT_EQ(find_version(*m, " 2.0.0"), nullptr);
  // The lowered texts run parallel to entries: index 3 belongs to A-Multi, the fourth package. Any
  // change that reorders or drops entries must do the same here. Lower-casing covers letters
  // beyond ASCII.
  EXPECT_EQ(idx.lowered[3].description, "nowy opis æon");
}

TEST(IndexTest, EscapesAndWhiteSpace) {
  // An ignored field may hold 999 nested arrays; the refusal table below shows the 1000th being
  // turned down.
  auto deep = parse_index(R"([{"name":"N","full_name":"A-N","owner":"A","x":)" + std::string(999, '[') +
                          std::string(999, ']') + R"(,"versions":[{"version_number":"1","download_url":"u"}]}])");
  // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
  // read from a successful result.
  ASSERT_TRUE(deep) << deep.error().detail();

  // The escaped key decodes to "name2", an unknown field, and must not be taken for a second
  // "name". The two surrogate escapes in the description must join into one code point.
  auto idx = parse_index(
      "\n [ {\"name\":\"N\\u00e9\\\"\", \"full_name\":\"A-N\", \"owner\":\"A\", \"n\\u0061me2\":1,\n"
      "\"versions\":[{\"version_number\":\"1.0.0\",\"download_url\":\"u\",\"description\":\"\\ud83d\\ude00\\n\"}]} ] \n");
  ASSERT_TRUE(idx) << idx.error().detail();
  EXPECT_EQ(idx->entries[0].name, "N\u00e9\"");
  EXPECT_EQ(idx->entries[0].description, "\U0001F600\n");
}

// Spaces, tabs and line breaks may stand on either side of a colon and after a number, boolean or
// null, so a scalar's end cannot be assumed to touch the next comma or bracket.
TEST(IndexTest, WhiteSpaceAroundScalarsIsJson) {
  auto idx = parse_index(
      "[{\"name\" : \"N\" , \"full_name\":\"A-N\"\t,\"owner\":\"A\"\r\n,\"is_pinned\": true ,\"rating_score\":-2 ,"
      "\"x\": null ,\"versions\":[{\"version_number\":\"1.0.0\" ,\"download_url\":\"u\",\"downloads\" : 5 }] } ] ");
  ASSERT_TRUE(idx) << idx.error().detail();
  EXPECT_TRUE(idx->entries[0].is_pinned);
  EXPECT_EQ(idx->entries[0].rating_score, -2);
  EXPECT_EQ(idx->entries[0].downloads, 5u);
}

// The list is read with simdjson, but its faults of JSON text are found, worded and placed by
// the record reader's scanner: both readers answer the same text alike.
TEST(IndexTest, FaultsOfTheTextReadAsTheRecordReaderReadsThem) {
  // An unfinished first package: the cases that start with it add one fault each, so the reader is
  // already inside an object when it meets the fault.
  const std::string head = R"([{"name":"N","full_name":"A-N","owner":"A",)";
  const std::vector<std::string> texts = {
      "\xEF\xBB\xBF[]",
      "",
      "[\n",
      head + R"("x":[1,],"versions":[]}])",
      head + "\"x\":\"a\nb\"}]",
      head + R"("x":"\u12x4"}])",
      head + R"("x":"\uDC00"}])",
      head + R"("x":"\uD800\n"}])",
      head + R"("x":01}])",
      head + R"("x":1.}])",
      head + R"("x":1e999}])",
      head + R"("is_pinned":tru}])",
      head + "\"x\":\"\xC3(\"}]",
      head + "\"\xC3(\":1}]",
      head + R"("x":"a":]}])",
      head + R"("x":{"a":1 "b":2}}])",
      head + R"("x":)" + std::string(1100, '[') + std::string(1100, ']') + "}]",
      "[] []",
      head + R"("x":[1 2]}])",
      "tru",
      "-",
  };
  for (const std::string& text : texts) {
    auto list = parse_index(text);
    auto record = json::parse(text);
    ASSERT_FALSE(list) << text;
    ASSERT_FALSE(record) << text;
    // For nesting that is too deep only the opening words are compared, which leaves the reported
    // position free to differ between the two readers.
    if (record.error().detail().starts_with("recursion limit")) {
      EXPECT_TRUE(list.error().detail().starts_with("recursion limit")) << list.error().detail();
      continue;
    }
    EXPECT_EQ(list.error().detail(), record.error().detail()) << text;
  }
}

TEST(IndexTest, RefusalsNameTheFaultAndItsPlace) {
  const std::string v = R"({"version_number":"1.0.0","download_url":"u"})";
  // The fields text goes straight before "versions", so it must be empty or end with a comma.
  auto pkg = [&](const std::string& fields, const std::string& ver) {
    return R"([{"name":"N","full_name":"A-N","owner":"A",)" + fields + R"("versions":[)" + ver + "]}]";
  };
  // Each second text need only occur somewhere in the message. Worked columns: the fixed head is
  // 43 characters, the first "versions" field with its comma 14 and the second key 10, so the
  // duplicate is reported at 67, the key's closing quote. With "extra" the value starts after 51
  // characters, so column 1051 is the 1000th bracket. A missing field is known only at the closing
  // brace, hence column 32 for `name`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {pkg(R"("name":"M",)", v), "duplicate field `name` at line 1 column"},
      {pkg("", R"({"version_number":"1.0.0","download_url":"u","description":null})"),
       "invalid type: null, expected a string at line 1 column"},
      {pkg(R"("rating_score":4.5,)", v), "invalid type: floating point `4.5`, expected i64 at line 1 column"},
      {pkg(R"("rating_score":1e3,)", v), "invalid type: floating point `1e3`, expected i64"},
      {pkg("", R"({"version_number":"1.0.0","download_url":"u","downloads":-1})"),
       "invalid value: integer `-1`, expected u64 at line 1 column"},
      {pkg("", R"({"version_number":"1.0.0","download_url":"u","file_size":18446744073709551616})"),
       "number out of range"},
      {pkg(R"("rating_score":9223372036854775808,)", v), "invalid value: integer `9223372036854775808`, expected i64"},
      {pkg("", R"({"version_number":"1.0.0"})"), "missing field `download_url` at line 1 column"},
      {R"([{"full_name":"A-N","owner":"A"}])", "missing field `name` at line 1 column 32"},
      {pkg(R"("categories":[null],)", v), "invalid type: null, expected a string"},
      {pkg(R"("is_pinned":null,)", v), "invalid type: null, expected a boolean"},
      {pkg(R"("versions":[],)", v), "duplicate field `versions` at line 1 column 67"},
      {pkg(R"("n\u0061me":"M",)", v), "duplicate field `name` at line 1 column 54"},
      {pkg(R"("extra":nul,)", v), "expected ident"},
      {pkg(R"("extra":[1,,2],)", v), "expected value"},
      {pkg(R"("name\u0020":"\q",)", v), "invalid escape"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 0"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[]\n\n  []", "trailing characters at line 3 column 3"},
      {"[1]", "invalid type: integer `1`, expected struct RawPackage"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[", "EOF while parsing"},
      {"", "EOF while parsing a value"},
      {"[\"a\tb\"]", "control character"},
      {"[\"\xC3\x28\"]", "invalid unicode code point"},
      {"[{\"name\":\"x\"\n ,\"full_name\" \"A-N\"}]", "expected `:` at line 2 column 15"},
      {R"([{"name":"x",}])", "trailing comma at line 1 column 13"},
      {R"([{"name":"N","full_name":"A-N","owner":"A"} {}])", "expected `,` or `]` at line 1 column 45"},
      {R"([{"name":"N","full_name":"A-N","owner":"A"}]])", "trailing characters at line 1 column 45"},
      {R"([{"name":"N","full_name":"A-N","owner":"A","extra":{"a":[1,{"b":tru}]}}])", "expected ident"},
      // Found by fuzzing: a string value followed by ":" passed for a key, and the brackets after
      // it were skipped unmatched.
      {R"([{"name":"","full_name":"","owner":"":]}])", "expected `,` or `}` at line 1 column 38"},
      {pkg(R"("categories":["x":1],)", v), "expected `,` or `]`"},
      {pkg(R"("extra":"x":]},)", v), "expected `,` or `}`"},
      {pkg(R"("extra":)" + std::string(1024, '[') + std::string(1024, ']') + ",", v),
       "recursion limit exceeded at line 1 column 1051"},
      {pkg("", R"({"version_number":"1.0.0","download_url":"u","x":)" + std::string(200000, '[') +
                   std::string(200000, ']') + "}"),
       "recursion limit exceeded"},
  };
  // Besides the expected words, every refusal must be of the Json kind and carry a position,
  // including those whose expected text names none.
  for (auto& [text, want] : cases) {
    auto r = parse_index(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Json) << text;
    EXPECT_NE(r.error().detail().find(want), std::string::npos) << text << "\n  got: " << r.error().detail();
    EXPECT_NE(r.error().detail().find(" at line "), std::string::npos) << r.error().detail();
  }
}

TEST(SearchTest, FiltersSortsAndPages) {
  json::Value list = json::Value::array();
  // Replaces the versions with a single one, so a package's downloads and description are exactly
  // what ver gives.
  auto add = [&](const std::string& full, json::Value extra, json::Value ver = json::Value::object()) {
    json::Value p = package(full, std::move(extra));
    p["versions"] = json::Value::array({version("1.0.0", std::move(ver))});
    list.push_back(std::move(p));
  };
  add("Zed-Zeta", {{"rating_score", 0}, {"date_updated", "2024-01-01"}}, {{"downloads", 50}});
  add("Bob-alpha", {{"rating_score", -3}, {"date_updated", "2024-01-01T00"}, {"categories", {"Tools"}}},
      {{"downloads", 10}, {"description", "a fix for things"}});
  add("fixer-Other", {{"rating_score", 7}, {"is_pinned", true}}, {{"downloads", 5}});
  add("Ann-FixIt", {{"rating_score", 0}, {"date_updated", "2023"}}, {{"downloads", 1}});
  add("Old-FixDep", {{"is_deprecated", true}}, {{"downloads", 1000}});
  add("Old-FixAdult", {{"has_nsfw_content", true}}, {{"downloads", 1000}});
  add("X-Aeon", {{"name", "Æon"}, {"categories", {""}}}, {{"downloads", 2}});
  add("Y-alpha", {{"rating_score", -3}}, {{"downloads", 10}});
  auto idx = index_of(list);
  // Returns the total beside the full names, since the total counts all matches while the names
  // are only those of the requested page.
  auto names = [&](std::string_view query, std::string_view sort, std::optional<std::string> cat = std::nullopt,
                   uint64_t offset = 0, uint64_t limit = 40) {
    auto r = search_packages(idx, {query, std::move(cat), sort, offset, limit});
    std::vector<std::string> out;
    for (auto& s : r.items) out.push_back(s.full_name);
    return std::pair{r.total, out};
  };
  using L = std::vector<std::string>;
  // With no query, the pinned fixer-Other leads although it has just 5 downloads; the rest follow
  // by falling downloads. The deprecated and adult packages are absent despite having 1000 each.
  EXPECT_EQ(names("", "downloads").second,
            (L{"fixer-Other", "Zed-Zeta", "Bob-alpha", "Y-alpha", "X-Aeon", "Ann-FixIt"}));
  EXPECT_EQ(names(" \t ", "").second, names("", "downloads").second);
  EXPECT_EQ(names("fix", "downloads").second, (L{"Ann-FixIt", "Bob-alpha", "fixer-Other"}))
      << "name hits first, pinning plays no part";
  // Sort names are case-sensitive, and an unknown one falls back to downloads. By real rating
  // fixer-Other with 7 would precede Bob-alpha with -3; by downloads it is 10 before 5, as here.
  EXPECT_EQ(names(" FIX ", "Rating").second, (L{"Ann-FixIt", "Bob-alpha", "fixer-Other"}));
  // Ties keep the order of the list: the three packages rated 0 come out as they were added, with
  // Ann-FixIt before X-Aeon although it has fewer downloads.
  EXPECT_EQ(names("", "rating").second,
            (L{"fixer-Other", "Zed-Zeta", "Ann-FixIt", "X-Aeon", "Bob-alpha", "Y-alpha"}));
  // Sorted by lower-cased name, not full name or owner, and pinning has no effect. The name
  // starting with "Æ" comes last because its lower-case form sorts after "z".
  EXPECT_EQ(names("", "name").second, (L{"Bob-alpha", "Y-alpha", "Ann-FixIt", "fixer-Other", "Zed-Zeta", "X-Aeon"}));
  // Dates compare as text, newest first, so "2024-01-01T00" beats its own prefix "2024-01-01". The
  // pinned package, which has no date, is not lifted here either.
  EXPECT_EQ(names("", "updated").second.front(), "Bob-alpha");
  EXPECT_EQ(names("ÆON", "name").second, (L{"X-Aeon"}));
  EXPECT_EQ(names("FixDep", "name").first, 0u) << "deprecated never found";
  // A category must match exactly, case included, unlike the query, which is lower-cased first.
  EXPECT_EQ(names("", "name", "Tools").second, (L{"Bob-alpha"}));
  EXPECT_EQ(names("", "name", "tools").first, 0u);
  EXPECT_EQ(names("", "name", "").second, (L{"X-Aeon"}));
  // Offset 4 of 6 matches leaves the last two, and an offset equal to the total gives an empty
  // page. A limit of 0 also gives no items, yet the total is still 6.
  auto page = names("", "downloads", std::nullopt, 4, 40);
  EXPECT_EQ(page.first, 6u);
  EXPECT_EQ(page.second, (L{"X-Aeon", "Ann-FixIt"}));
  EXPECT_TRUE(names("", "downloads", std::nullopt, 6, 40).second.empty());
  EXPECT_TRUE(names("", "downloads", std::nullopt, 0, 0).second.empty());
  EXPECT_EQ(names("", "downloads", std::nullopt, 0, 0).first, 6u);
  EXPECT_EQ(prepare_query("\u00A0İ "), "i\u0307");
}

TEST(SearchTest, LimitIsCappedAtOneHundred) {
  json::Value list = json::Value::array();
  for (int i = 0; i < 145; ++i) list.push_back(package("O-P" + std::to_string(i)));
  auto idx = index_of(list);
  auto r = search_packages(idx, {"", std::nullopt, "downloads", 0, 250});
  EXPECT_EQ(r.total, 145u);
  EXPECT_EQ(r.items.size(), 100u);
  // Offset 140 leaves 5 of the 145 packages. Adding this limit to the offset in 64 bits would wrap
  // to 139, below the offset, so the end of the page has to be worked out without that overflow.
  EXPECT_EQ(search_packages(idx, {"", std::nullopt, "name", 140, UINT64_MAX}).items.size(), 5u);
}

TEST(SearchTest, SummaryJsonAndDetails) {
  json::Value list = json::Value::array();
  // The two versions differ in each field used, to show where a summary value comes from:
  // dependency count 2, file size 9 and the latest version are taken from the first version, while
  // downloads are 4 + 6 = 10.
  list.push_back(package(
      "Own-Pkg", {{"rating_score", -3}, {"is_deprecated", true}, {"categories", {"A", "A"}}, {"package_url", "p"},
                  {"versions",
                   {version("2.0.0", {{"description", "q\"\\\n\x01 ż"}, {"dependencies", {"a-b-1.0.0", "c-d-1.0.0"}},
                                      {"file_size", 9}, {"downloads", 4}}),
                    version("1.0.0", {{"dependencies", {"x-y-1.0.0"}}, {"downloads", 6}})}}}));
  auto idx = index_of(list);
  std::string out;
  write_package_summary(package_summary(idx.entries[0]), out);
  json::Value want = {{"fullName", "Own-Pkg"},     {"name", "Pkg"},        {"owner", "Own"},
                      {"description", "q\"\\\n\x01 ż"}, {"icon", ""},      {"latestVersion", "2.0.0"},
                      {"downloads", 10},           {"rating", -3},         {"dateUpdated", ""},
                      {"categories", {"A", "A"}},  {"deprecated", true},   {"packageUrl", "p"},
                      {"dependencyCount", 2},      {"fileSize", 9}};
  // Comparing text instead of parsed values also ties key order, spacing and the escaping of
  // quotes, line breaks and control characters to what json::compact gives.
  EXPECT_EQ(out, json::compact(want));
  EXPECT_EQ(package_details(idx, {}), "{}");
  EXPECT_EQ(package_details(idx, {"own-pkg"}), "{}");
  // Names are matched exactly, unknown ones are left out and a repeated one is written once. The
  // package is deprecated, so details can be had for what the search hides.
  EXPECT_EQ(package_details(idx, {"Own-Pkg", "Nope-Nope", "Own-Pkg"}), "{\"Own-Pkg\":" + out + "}");
}
