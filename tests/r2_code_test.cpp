// The r2modman code: the export.r2x typing rules, its written form, the code text and the
// zip archive inside it.
#include "sync/r2_code.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util.hpp"
#include "support/sandbox.hpp"
#include "support/zip_writer.hpp"
#include "sync/r2_yaml.hpp"

using namespace tovik;
using namespace tovik::test;

namespace {

// ---- export.r2x reading ----

struct ReadCase {
  // The label given to SCOPED_TRACE, so a failure inside the shared loop names the row it came
  // from.
  const char* what;
  std::string yaml;
  std::optional<R2Export> want;  // nothing: the reading fails
  // Looked for as a substring of the message, so a row can pin the path, the wording or the
  // position without repeating the rest. Rows with a wanted record leave it empty, and it is not
  // looked at for them.
  std::string error = {};        // a part of the failure's text
};

// The defaults, version 1.0.0 and enabled, match what kOneMod reads as when it has no enabled key,
// so a row spells out just what differs from that.
R2Mod mod(std::string name, R2Version v = {1, 0, 0}, bool enabled = true) { return R2Mod{std::move(name), v, enabled}; }

// Ends inside the list item, after the nested version. A line appended with two spaces of indent
// therefore becomes another key of the same mod, which is how with_enabled adds its value.
const std::string kOneMod = "- name: A-B\n  version:\n    major: 1\n    minor: 0\n    patch: 0\n";

// Pastes the text in as raw YAML, so quotes, signs and prefixes reach the reader unchanged: "'5'"
// tests a quoted scalar, "5" would test a plain one.
std::string with_version(const std::string& major) {
  return "profileName: p\nmods:\n- name: A-B\n  version:\n    major: " + major + "\n    minor: 0\n    patch: 0\n";
}
std::string with_enabled(const std::string& enabled) {
  return "profileName: p\nmods:\n" + kOneMod + "  enabled: " + enabled + "\n";
}

// Built by a function rather than held as a constant because the rows join strings at run time.
// Rows are independent; a row without a wanted record must fail with the given part of the
// message.
std::vector<ReadCase> read_cases() {
  // Some rows differ by very little on purpose. An empty "mods:" is an empty list while null, ~
  // and '' are errors, and profileName takes plain 12, true and ~ as their own text while enabled
  // and major are strict about type. A missing field is reported at the start of the mapping that
  // lacks it: in "  version: {major: 1, minor: 0}" that is the brace at column 12. Prefixes select
  // the base, so 0x1F is 31 and 0o17 is 15, but +012 is decimal 12.
  return {
      {"the written form", "profileName: p\nmods:\n" + kOneMod + "  enabled: false\n",
       R2Export{"p", {mod("A-B", {1, 0, 0}, false)}}},
      {"unknown keys at every level, merge keys not merged",
       "x: {deep: [1, {a: b}]}\nprofileName: p\nbase: &b {enabled: false}\nmods:\n"
       "- <<: *b\n  name: A-B\n  extra: [q]\n  version: {major: 1, minor: 2, patch: 3, build: 9}\n",
       R2Export{"p", {mod("A-B", {1, 2, 3})}}},
      {"sequences indented under their key, keys in another order and quoted",
       "\"mods\":\n    - version:\n        'patch': 3\n        minor: 2\n        major: 1\n      name: A-B\n"
       "'profileName': p\n",
       R2Export{"p", {mod("A-B", {1, 2, 3})}}},
      {"flow style throughout", "{profileName: p, mods: [{name: A-B, version: {major: 1, minor: 0, patch: 0}}]}",
       R2Export{"p", {mod("A-B")}}},
      {"a missing enabled is true", "profileName: p\nmods:\n" + kOneMod, R2Export{"p", {mod("A-B")}}},
      {"enabled in capitals", with_enabled("FALSE"), R2Export{"p", {mod("A-B", {1, 0, 0}, false)}}},
      {"enabled: True", with_enabled("True"), R2Export{"p", {mod("A-B")}}},
      {"enabled: yes", with_enabled("yes"), std::nullopt,
       "mods[0].enabled: invalid type: string \"yes\", expected a boolean at line 8 column 12"},
      {"enabled quoted", with_enabled("'true'"), std::nullopt, "invalid type: string \"true\", expected a boolean"},
      {"enabled: 1", with_enabled("1"), std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"enabled empty", with_enabled(""), std::nullopt, "invalid type: unit value, expected a boolean"},
      {"mods empty", "profileName: p\nmods:\n", R2Export{"p", {}}},
      {"mods as empty flow", "profileName: p\nmods: []\n", R2Export{"p", {}}},
      {"mods missing", "profileName: p\n", std::nullopt, "missing field `mods` at line 1 column 1"},
      {"a byte-order mark", "\xEF\xBB\xBFprofileName: p\nmods: []\n", R2Export{"p", {}}},
      {"a byte-order mark, then an error", "\xEF\xBB\xBFprofileName: p\n", std::nullopt,
       "missing field `mods` at line 1 column 1"},
      {"mods null", "profileName: p\nmods: null\n", std::nullopt,
       "mods: invalid type: unit value, expected a sequence"},
      {"mods tilde", "profileName: p\nmods: ~\n", std::nullopt, "invalid type: unit value, expected a sequence"},
      {"mods a mapping", "profileName: p\nmods: {}\n", std::nullopt, "invalid type: map, expected a sequence"},
      {"mods quoted empty", "profileName: p\nmods: ''\n", std::nullopt,
       "invalid type: string \"\", expected a sequence"},
      {"profileName a number", "profileName: 12\nmods: []\n", R2Export{"12", {}}},
      {"profileName true", "profileName: true\nmods: []\n", R2Export{"true", {}}},
      {"profileName tilde", "profileName: ~\nmods: []\n", R2Export{"~", {}}},
      {"profileName empty", "profileName:\nmods: []\n", R2Export{"", {}}},
      {"profileName a sequence", "profileName: [a]\nmods: []\n", std::nullopt,
       "profileName: invalid type: sequence, expected a string"},
      {"profileName twice", "profileName: a\nprofileName: b\nmods: []\n", std::nullopt,
       "duplicate field `profileName` at line 2 column 1"},
      {"an unknown key twice", "x: 1\nx: 2\nprofileName: a\nmods: []\n", R2Export{"a", {}}},
      {"a key in other letter case", "ProfileName: a\nmods: []\n", std::nullopt, "missing field `profileName`"},
      {"a key that is a sequence", "[a]: 1\nprofileName: a\nmods: []\n", std::nullopt,
       "invalid type: sequence, expected a field name"},
      {"version without patch", "profileName: p\nmods:\n- name: A-B\n  version: {major: 1, minor: 0}\n", std::nullopt,
       "mods[0].version: missing field `patch` at line 4 column 12"},
      {"version empty", "profileName: p\nmods:\n- name: A-B\n  version:\n", std::nullopt,
       "mods[0].version: missing field `major`"},
      {"version a text", "profileName: p\nmods:\n- name: A-B\n  version: 1.0.0\n", std::nullopt,
       "invalid type: string \"1.0.0\", expected struct R2Version"},
      {"mod without name", "profileName: p\nmods:\n- version: {major: 1, minor: 0, patch: 0}\n", std::nullopt,
       "mods[0]: missing field `name`"},
      {"a mod that is a text", "profileName: p\nmods: [x]\n", std::nullopt,
       "mods[0]: invalid type: string \"x\", expected struct R2Mod"},
      {"the largest u32", with_version("4294967295"), R2Export{"p", {mod("A-B", {4294967295u, 0, 0})}}},
      {"one more than u32", with_version("4294967296"), std::nullopt,
       "mods[0].version.major: invalid value: integer `4294967296`, expected u32"},
      {"far beyond u64", with_version("123456789012345678901234567890"), std::nullopt, "invalid value: integer"},
      {"a quoted number", with_version("'5'"), std::nullopt, "invalid type: string \"5\", expected u32"},
      {"a negative number", with_version("-1"), std::nullopt, "invalid type: integer `-1`, expected u32"},
      {"a fraction", with_version("1.5"), std::nullopt, "invalid type: floating point `1.5`, expected u32"},
      {"a null number", with_version("~"), std::nullopt, "invalid type: unit value, expected u32"},
      {"hexadecimal", with_version("0x1F"), R2Export{"p", {mod("A-B", {31, 0, 0})}}},
      {"octal", with_version("0o17"), R2Export{"p", {mod("A-B", {15, 0, 0})}}},
      {"a plus sign and leading zeros", with_version("+012"), R2Export{"p", {mod("A-B", {12, 0, 0})}}},
      {"hexadecimal beyond u32", with_version("0x100000000"), std::nullopt, "invalid value"},
      {"capital 0X is no number", with_version("0X10"), std::nullopt, "invalid type: string \"0X10\""},
      {"a version taken from another mod's anchor",
       "profileName: p\nmods:\n- name: A-B\n  version: &v {major: 3, minor: 2, patch: 1}\n- name: C-D\n  version: *v\n",
       R2Export{"p", {mod("A-B", {3, 2, 1}), mod("C-D", {3, 2, 1})}}},
      {"an unknown anchor", "profileName: *nope\nmods: []\n", std::nullopt, "unknown anchor `nope`"},
      {"mods in document order, duplicates kept",
       "profileName: p\nmods:\n- {name: Z-Z, version: {major: 1, minor: 0, patch: 0}}\n"
       "- {name: A-A, version: {major: 1, minor: 0, patch: 0}}\n"
       "- {name: Z-Z, version: {major: 2, minor: 0, patch: 0}, enabled: false}\n",
       R2Export{"p", {mod("Z-Z"), mod("A-A"), mod("Z-Z", {2, 0, 0}, false)}}},
      {"two documents", "profileName: p\nmods: []\n---\nprofileName: q\nmods: []\n", std::nullopt,
       "more than one YAML document"},
      {"an empty text", "", std::nullopt, "no YAML document"},
      {"only a comment", "# nothing\n", std::nullopt, "no YAML document"},
      {"an empty document", "---\n", std::nullopt, "missing field `profileName`"},
      {"a syntax error after the record", "profileName: p\nmods: []\n\"unclosed\n", std::nullopt, "line"},
      {"a root that is a sequence", "- a\n", std::nullopt, "invalid type: sequence, expected struct R2Export"},
      {"nesting beyond the limit in a skipped key",
       "x: " + std::string(kMaxYamlDepth + 1, '[') + std::string(kMaxYamlDepth + 1, ']') +
           "\nprofileName: p\nmods: []\n",
       std::nullopt, "recursion limit exceeded"},
  };
}

TEST(R2YamlTest, ReadingFollowsTheTypingRules) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.what);
    auto got = read_r2_export(c.yaml);
    if (c.want) {
      // A fatal check, because the next line dereferences the result. It also ends the whole test,
      // so rows after a failing one are not run.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Compares a part of the text, and prints the full message when the part is not found.
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
}

// Both directions matter here: input that would expand without bound has to be refused or passed
// over, and harmless input that merely looks similar has to be read.
TEST(R2YamlTest, AliasBombsAreRefusedQuickly) {
  // The classic: ten levels of ten aliases each under a skipped key, and as a value the
  // records read.
  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each level holds ten aliases of the level before, so l0 has 10 scalars, l1 has 100 and l10
  // stands for 10^11, from a text of well under a kilobyte. Code that expanded it would not finish
  // in reasonable time.
  for (int i = 1; i <= 10; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    // Nine more after the one already written, which makes ten aliases per level.
    for (int k = 0; k < 9; ++k) laughs += ", " + prev;
    laughs += "]\n";
  }
  // The l keys are unknown to the record, so they must be passed over without following their
  // aliases. Success here shows that aliases under skipped keys do not make the whole text fail.
  auto skipped = read_r2_export(laughs + "profileName: p\nmods: []\n");
  ASSERT_TRUE(skipped.has_value()) << skipped.error();

  // The alias leads to a sequence where a string is expected, so the type check at its top settles
  // the matter. The expected message is the type error, not the repetition limit.
  auto as_name = read_r2_export(laughs + "profileName: *l10\nmods: []\n");
  ASSERT_FALSE(as_name.has_value());
  EXPECT_NE(as_name.error().find("invalid type: sequence"), std::string::npos);

  // Work that grows with the square of the text: many mods sharing one record with many
  // keys, each key looked at again for every mod.
  std::string wide = "big: &m {name: A-B, version: {major: 1, minor: 0, patch: 0}";
  // With name and version the shared mapping has 2002 keys, and the list below refers to it 2001
  // times. That is about four million key visits from a text of roughly 28 KB, although no alias
  // is nested in another.
  for (int i = 0; i < 2000; ++i) wide += ", k" + std::to_string(i) + ": 0";
  wide += "}\nprofileName: p\nmods: [*m";
  for (int i = 0; i < 2000; ++i) wide += ", *m";
  wide += "]\n";
  auto repeated = read_r2_export(wide);
  ASSERT_FALSE(repeated.has_value());
  // The specific message matters: a failure for another reason, such as a mistake in the generated
  // YAML, would otherwise pass as a refusal.
  EXPECT_NE(repeated.error().find("repetition limit exceeded"), std::string::npos) << repeated.error();

  // Few visits, many bytes: one long name given to many mods by an alias would be copied
  // into every one of them.
  const std::string long_name = "A-" + std::string(1 << 20, 'x');
  // Two aliases in a chain: each *m in the list leads to the mapping, whose name is *n. The list
  // has 21 entries, so reading it in full would copy a name of about 1 MiB 21 times while visiting
  // very few nodes. A limit that counted nodes alone would let this through.
  std::string copies = "n: &n " + long_name + "\nm: &m {name: *n, version: {major: 1, minor: 0, patch: 0}}\n";
  copies += "profileName: p\nmods: [*m";
  for (int i = 0; i < 20; ++i) copies += ", *m";
  copies += "]\n";
  auto copied = read_r2_export(copies);
  // The streamed text dereferences the result, which is fine because gtest evaluates it just when
  // the assertion fails, that is when there is a value.
  ASSERT_FALSE(copied.has_value()) << copied->mods.size() << " copies of the name";
  EXPECT_NE(copied.error().find("repetition limit exceeded"), std::string::npos) << copied.error();
  // The same name read once is fine.
  auto once = read_r2_export("n: &n " + long_name +
                             "\nprofileName: p\nmods: [{name: *n, version: {major: 1, minor: 0, patch: 0}}]\n");
  // Together with the refusal above this shows that the limit is about repeated bytes: a single
  // scalar of 1 MiB, even through an alias, stays within it.
  ASSERT_TRUE(once.has_value()) << once.error();
  EXPECT_EQ(once->mods.at(0).name, long_name);
}

// ---- export.r2x writing ----

TEST(R2YamlTest, WritesTheOneBlockForm) {
  // Covers what a hand-made writer easily gets wrong: non-ASCII letters that must stay unescaped,
  // the largest u32, and one mod of each enabled state.
  R2Export e{"Drużyna z Łodzi", {mod("Own-A", {1, 2, 3}), mod("Own-B", {0, 0, 4294967295u}, false)}};
  // Compared as a whole text, so indentation, key order and the final line feed are all fixed. The
  // enabled key is written even when true, although reading would let it be missing.
  EXPECT_EQ(write_r2_export(e).value(),
            "profileName: Drużyna z Łodzi\n"
            "mods:\n"
            "- name: Own-A\n"
            "  version:\n"
            "    major: 1\n"
            "    minor: 2\n"
            "    patch: 3\n"
            "  enabled: true\n"
            "- name: Own-B\n"
            "  version:\n"
            "    major: 0\n"
            "    minor: 0\n"
            "    patch: 4294967295\n"
            "  enabled: false\n");
  // An empty list has no item lines to write, so it takes the flow form on the key's own line.
  EXPECT_EQ(write_r2_export(R2Export{"p", {}}).value(), "profileName: p\nmods: []\n");
  // The name has spaces after 500 characters, where a YAML emitter with a line width would fold
  // it. The expected text keeps it on one line.
  const std::string long_name(500, 'x');
  EXPECT_EQ(write_r2_export(R2Export{long_name + " y z", {}}).value(),
            "profileName: " + long_name + " y z\nmods: []\n");
}

// Checks the exact written line and then the way back. The way back alone would not be enough: an
// unquoted 12 also reads as the text "12" for profileName, so missing quotes would go unnoticed
// there.
TEST(R2YamlTest, TextsThatWouldReadAsAnotherTypeAreQuoted) {
  struct Case {
    std::string name;
    // What must follow "profileName: ", including the further lines of a block scalar.
    std::string line;
  };
  // Quotes appear where a plain scalar would resolve to null, a boolean or a number, or would be
  // YAML syntax. "yes" and "1.0.0" stay plain because they resolve to strings under these rules. A
  // tab needs an escape, hence double quotes, and a line feed gives a literal block whose "|-"
  // keeps a final line feed from being added to the name.
  const std::vector<Case> cases = {
      {"true", "'true'"},
      {"False", "'False'"},
      {"null", "'null'"},
      {"NULL", "'NULL'"},
      {"~", "'~'"},
      {"", "''"},
      {"12", "'12'"},
      {"+012", "'+012'"},
      {"-7", "'-7'"},
      {"0x1F", "'0x1F'"},
      {"0o17", "'0o17'"},
      {"1.5", "'1.5'"},
      {"1e5", "'1e5'"},
      {".inf", "'.inf'"},
      {"-.Inf", "'-.Inf'"},
      {".NaN", "'.NaN'"},
      {"yes", "yes"},
      {"1.0.0", "1.0.0"},
      {"Łódź", "Łódź"},
      {"- x", "'- x'"},
      {"a: b", "'a: b'"},
      {"#x", "'#x'"},
      {"it's", "it's"},
      {"tab\there", "\"tab\\there\""},
      {"two\nlines", "|-\n  two\n  lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = write_r2_export(R2Export{c.name, {}});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "profileName: " + c.line + "\nmods: []\n");
    // The written text must give back the same name, whichever quoting style was chosen.
    auto back = read_r2_export(*text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->profileName, c.name);
  }
}

// ---- The code text and its archive ----

struct CentralEntry {
  std::string name;
  // The high byte is the host system, which decides how the external attributes are to be read.
  uint16_t made_by = 0;
  // Bit 0 marks encryption, bit 11 (0x0800) says the name is UTF-8.
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  // For a Unix host the upper 16 bits hold the file mode.
  uint32_t external = 0;
  // The extra field and the comment are kept as lengths, not contents; both are needed to step to
  // the next record.
  uint16_t extra = 0;
  uint16_t comment = 0;
};

// Little-endian, as zip stores its numbers: the bytes 21 00 give 0x0021. The casts to uint8_t come
// first because char may be signed, and a byte from 0x80 up would otherwise set the high bits. The
// caller must make sure that at + 1 lies inside the string.
uint16_t get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
// The upper half is widened before the shift, since a uint16_t would be promoted to int and a
// value from 0x8000 up would overflow it. The halves 0x0000 and 0x81A4 give 0x81A40000.
uint32_t get32(const std::string& b, size_t at) { return get16(b, at) | (uint32_t{get16(b, at + 2)} << 16); }

// The central directory as written, field by field.
std::vector<CentralEntry> central_directory(const std::string& zip) {
  // Searched from the back because the end record is the last thing in an archive. It gives the
  // number of entries at offset 10, the start of the central directory at 16 and the comment
  // length at 20.
  size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(end, std::string::npos);
  EXPECT_EQ(get16(zip, end + 20), 0) << "archive comment";
  std::vector<CentralEntry> out;
  size_t at = get32(zip, end + 16);
  for (uint16_t i = 0; i < get16(zip, end + 10); ++i) {
    // Each step must land on a central header signature; if it does not, an earlier length was
    // misread and the fields below mean nothing.
    EXPECT_EQ(get32(zip, at), 0x02014b50u);
    CentralEntry e;
    e.made_by = get16(zip, at + 4);
    e.flags = get16(zip, at + 8);
    e.method = get16(zip, at + 10);
    e.time = get16(zip, at + 12);
    e.date = get16(zip, at + 14);
    uint16_t name_len = get16(zip, at + 28);
    e.extra = get16(zip, at + 30);
    e.comment = get16(zip, at + 32);
    e.external = get32(zip, at + 38);
    e.name = zip.substr(at + 46, name_len);
    out.push_back(e);
    // A central header is 46 fixed bytes followed by the name, the extra field and the comment, so
    // all three lengths count towards the next one.
    at += 46 + name_len + e.extra + e.comment;
  }
  return out;
}

// Skips ten characters, the nine of "#r2modman" and the line feed. This is for codes made by
// build_r2_code or code_of; it does not take the looser forms that parse_r2_code accepts.
std::string archive_of(const std::string& code) {
  EXPECT_TRUE(code.starts_with("#r2modman\n"));
  return base64_decode(code.substr(10)).value();
}

// A config snapshot as the profile's folder gives it: a folder entry, a file in a sub-folder,
// a name with a non-ASCII letter.
std::string snapshot() {
  // The entry order is part of the test, since the built archive must keep it. The folder entry is
  // there to be left out, and the empty file is there to be kept.
  ZipWriter z;
  z.add("BepInEx.cfg", "[Logging]\nEnabled = true\n");
  z.add_dir("sub/");
  z.add("sub/Łódź.cfg", "x = 1\n");
  z.add("sub/deeper/y.cfg", "");
  return z.bytes();
}

std::string golden(const std::string& name) { return fixture("r2/" + name); }

// Compares two built codes byte for byte with stored fixtures, then takes the first apart so that
// a mismatch can be traced to a field. The fixtures fix the compressed bytes as well, so output
// that depended on the clock or on the compression settings would fail here.
TEST(R2CodeTest, BuildsTheGoldenCodes) {
  const std::string first =
      build_r2_code("Drużyna", {mod("Own-A", {1, 2, 3}), mod("Own-B", {0, 1, 0}, false)}, snapshot()).value();
  // The smallest input: no mods, an empty snapshot, and a name that export.r2x must quote to
  // remain a string.
  const std::string second = build_r2_code("true", {}, ZipWriter().bytes()).value();
  EXPECT_EQ(first, golden("code-druzyna.txt"));
  EXPECT_EQ(second, golden("code-true.txt"));
  // Index 9 is directly after "#r2modman".
  EXPECT_EQ(first.find('\n'), 9u);
  EXPECT_EQ(first.find('\n', 10), std::string::npos) << "one line of base64, nothing after it";

  // Entry by entry: export.r2x first, config files after it in the snapshot's order, every
  // entry deflated at 1980-01-01 00:00 as a 0644 Unix file, UTF-8 flag only where needed.
  auto entries = central_directory(archive_of(first));
  std::vector<std::string> names;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    names.push_back(e.name);
    EXPECT_EQ(e.made_by >> 8, 3) << "Unix host";
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.time, 0x0000);
    // DOS date: the year since 1980 from bit 9, the month from bit 5, the day below. Year 0, month
    // 1, day 1 give 32 + 1 = 0x0021.
    EXPECT_EQ(e.date, 0x0021);
    // The upper half 0x81A4 is octal 100644: 0x8000 for a regular file plus 0x1A4 for the
    // permissions 0644.
    EXPECT_EQ(e.external, 0x81A40000u);
    EXPECT_EQ(e.flags & 0x0001, 0) << "not encrypted";
    // The comparison works both ways: the flag must be set on the one name with non-ASCII letters
    // and clear on the others.
    EXPECT_EQ((e.flags & 0x0800) != 0, e.name.find("Łódź") != std::string::npos);
    EXPECT_EQ(e.comment, 0);
  }
  // The snapshot's names gain the BepInEx/config/ prefix. The entry "sub/" is gone, since the
  // folder follows from the paths of its files, while the empty y.cfg remains.
  EXPECT_EQ(names, (std::vector<std::string>{"export.r2x", "BepInEx/config/BepInEx.cfg", "BepInEx/config/sub/Łódź.cfg",
                                             "BepInEx/config/sub/deeper/y.cfg"}));

  auto back = parse_r2_code(first).value();
  EXPECT_EQ(back.profileName, "Drużyna");
  ASSERT_EQ(back.mods.size(), 2u);
  EXPECT_EQ(back.mods[0].fullName, "Own-A");
  EXPECT_EQ(back.mods[0].version, "1.2.3");
  EXPECT_TRUE(back.mods[0].enabled);
  EXPECT_EQ(back.mods[1].version, "0.1.0");
  EXPECT_FALSE(back.mods[1].enabled);
  // A code carries none of these three marks, so a parsed mod must come back with them cleared.
  EXPECT_FALSE(back.mods[1].custom || back.mods[1].fromServer || back.mods[1].localExtra);
  // The parsed code keeps the decoded zip bytes unchanged, which lets the config files be taken
  // from it afterwards.
  EXPECT_EQ(back.archive, archive_of(first));
  EXPECT_EQ(parse_r2_code(second).value().profileName, "true");
}

TEST(R2CodeTest, TheSnapshotIsCheckedWhileCopied) {
  // The checksum can be compared just after an entry's data has been read, so this failure arises
  // during the copy and not when the archive is opened.
  auto bad_crc = build_r2_code("p", {}, ZipWriter().add_bad_crc("a.cfg", "data").bytes());
  ASSERT_FALSE(bad_crc.has_value());
  EXPECT_EQ(bad_crc.error(), AppError::io("Invalid checksum"));
  auto no_zip = build_r2_code("p", {}, "not a zip");
  ASSERT_FALSE(no_zip.has_value());
  // Checks the kind alone, as the wording comes from the zip layer; the test of parsing errors
  // covers the text.
  EXPECT_EQ(no_zip.error().kind(), ErrorKind::Zip);
}

// Changes the compression method of every entry named `name` (local and central header).
std::string with_method(std::string zip, const std::string& name, uint16_t method) {
  // The method is stored twice, in the local header before the data and in the central directory,
  // and both are changed so that they agree. Overwriting two bytes in place leaves the sizes and
  // offsets valid.
  for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
    const bool central = sig[2] == '\x01';
    for (size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 4)) {
      // The name follows the fixed part of the header, which is 30 bytes in the local one and 46
      // in the central one.
      size_t name_at = at + (central ? 46 : 30);
      if (zip.compare(name_at, name.size(), name) != 0) continue;
      // The central header has an extra "made by" field at its start, so the method sits at 10
      // there instead of 8.
      size_t field = at + (central ? 10 : 8);
      zip[field] = static_cast<char>(method & 0xff);
      zip[field + 1] = static_cast<char>(method >> 8);
    }
  }
  return zip;
}

// The reverse of archive_of: wraps any bytes as a code, so a test can hand parse_r2_code an
// archive that build_r2_code would not make.
std::string code_of(const std::string& zip) { return "#r2modman\n" + base64_encode(zip); }

// Valid on its own, so a case that wraps it fails because of the wrapping. The final line feed
// lets a test append a YAML comment as a new line.
const std::string kExport = "profileName: p\nmods:\n- name: A-B\n  version: {major: 1, minor: 2, patch: 3}\n";

TEST(R2CodeTest, ParsingTakesTheCodeTextLiberallyAndItsBase64Strictly) {
  // The messages depend on the language, so it is fixed for as long as this object lives; the
  // expected texts below are English.
  LanguageScope english(true);
  // A comment of the right length makes the base64 need padding.
  std::string b64;
  // Base64 is padded when the byte count is not a multiple of 3. Each round lengthens a trailing
  // YAML comment, which changes the archive's size but not its records, until the text ends in
  // '='.
  for (std::string filler; !b64.ends_with('='); filler += "#")
    b64 = base64_encode(ZipWriter().add("export.r2x", kExport + filler + "\n").bytes());
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  std::string spaced;
  // Puts the breaks at uneven distances, after characters 0, 7, 14 and after 0, 13, 26, so they do
  // not fall on the four-character groups of base64 alone.
  for (size_t i = 0; i < b64.size(); ++i) {
    spaced += b64[i];
    if (i % 7 == 0) spaced += " \t";
    if (i % 13 == 0) spaced += "\r\n";
  }
  std::string url_safe = b64;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string unpadded = b64;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // White space and a missing header are tolerated, but the header's letter case, the padding and
  // the alphabet are not. "#R2modman" is not taken as a header, and '#' is no base64 character.
  // The no-break space at the end shows that trimming goes beyond ASCII.
  const std::vector<Case> cases = {
      {"header and line feed", "#r2modman\n" + b64, true},
      {"no header", b64, true},
      {"header glued to the base64", "#r2modman" + b64, true},
      {"white space around and inside", "  \n#r2modman\r\n" + spaced + "\n\u00a0", true},
      {"header in other letter case", "#R2modman\n" + b64, false},
      {"missing padding", "#r2modman\n" + unpadded, false},
      {"URL-safe characters", "#r2modman\n" + url_safe, false},
  };
  // Without these two checks a refused row could be the same text as the accepted one, and the
  // failure would point at the parser instead of the fixture.
  ASSERT_NE(unpadded, b64) << "the fixture's base64 must need padding";
  ASSERT_NE(url_safe, b64) << "the fixture's base64 must hold + or /";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto code = parse_r2_code(c.text);
    if (c.ok) {
      ASSERT_TRUE(code.has_value()) << code.error().text();
      EXPECT_EQ(code->profileName, "p");
      ASSERT_EQ(code->mods.size(), 1u);
      EXPECT_EQ(code->mods[0].version, "1.2.3");
    } else {
      ASSERT_FALSE(code.has_value());
      // The three refused rows share one message, since a damaged code gives the user nothing more
      // specific to act on.
      EXPECT_EQ(code.error().text(), "The r2modman code has an invalid format");
    }
  }
  // Padding bits that are not zero: "aGk=" is "hi", "aGl=" decodes to it too but is not base64.
  EXPECT_EQ(base64_decode("aGk=").value(), "hi");
  // In "aGk=" three characters carry 18 bits for 16 bits of data. The last character k is 36,
  // binary 100100, whose two spare bits are zero; l is 37, binary 100101, and leaves a one there.
  EXPECT_FALSE(base64_decode("aGl=").has_value());
  // With two padding characters there are four spare bits: x is 49, binary 110001, so they are
  // 0001.
  EXPECT_FALSE(base64_decode("aGVsbG8hPx==").has_value());
  EXPECT_EQ(parse_r2_code("#r2modman\naGl=").error().text(), "The r2modman code has an invalid format");
}

TEST(R2CodeTest, ParsingErrorsNameWhatIsWrong) {
  struct Case {
    const char* what;
    std::string zip;  // empty: the text below is taken as the code
    std::string en;
    std::string pl;
  };
  // One byte over the bound, the smallest size that must be refused. Spaces compress well, so the
  // code itself stays small.
  std::string big(kMaxR2ExportBytes + 1, ' ');
  // These rows give the whole message in both languages. The leading part is translated while the
  // detail after it stays as it is, including the path and position. In "  version: {major:
  // 4294967296" the number starts at column 20 and the brace at column 12, which is why the two
  // YAML rows differ. An entry with an unsupported compression method counts as having no mod
  // list.
  const std::vector<Case> cases = {
      {"base64 of no zip", "not a zip archive at all", "Invalid zip archive: invalid Zip archive: Not a zip archive",
       "Nieprawidłowe archiwum zip: invalid Zip archive: Not a zip archive"},
      {"no export.r2x", ZipWriter().add("BepInEx/config/a.cfg", "x").bytes(), "The code has no mod list (export.r2x)",
       "W kodzie brakuje listy modów (export.r2x)"},
      {"export.r2x in other letter case", ZipWriter().add("Export.r2x", kExport).bytes(),
       "The code has no mod list (export.r2x)", "W kodzie brakuje listy modów (export.r2x)"},
      {"export.r2x in a folder", ZipWriter().add("x/export.r2x", kExport).bytes(),
       "The code has no mod list (export.r2x)", "W kodzie brakuje listy modów (export.r2x)"},
      {"another compression method", with_method(ZipWriter().add("export.r2x", kExport).bytes(), "export.r2x", 12),
       "The code has no mod list (export.r2x)", "W kodzie brakuje listy modów (export.r2x)"},
      {"a wrong checksum", ZipWriter().add_bad_crc("export.r2x", kExport).bytes(), "File error: Invalid checksum",
       "Błąd pliku: Invalid checksum"},
      {"not UTF-8", ZipWriter().add("export.r2x", "profileName: \xff\nmods: []\n").bytes(),
       "File error: stream did not contain valid UTF-8", "Błąd pliku: stream did not contain valid UTF-8"},
      {"a mod list over the bound", ZipWriter().add("export.r2x", big).bytes(),
       "File error: the mod list is larger than 16 MiB", "Błąd pliku: the mod list is larger than 16 MiB"},
      {"a number beyond u32",
       ZipWriter()
           .add("export.r2x",
                "profileName: p\nmods:\n- name: A-B\n  version: {major: 4294967296, minor: 0, patch: 0}\n")
           .bytes(),
       "Could not read the mod list: mods[0].version.major: invalid value: integer `4294967296`, expected u32 at line "
       "4 column 20",
       "Nie udało się odczytać listy modów: mods[0].version.major: invalid value: integer `4294967296`, expected u32 "
       "at line 4 column 20"},
      {"a missing major",
       ZipWriter().add("export.r2x", "profileName: p\nmods:\n- name: A-B\n  version: {minor: 0, patch: 0}\n").bytes(),
       "Could not read the mod list: mods[0].version: missing field `major` at line 4 column 12",
       "Nie udało się odczytać listy modów: mods[0].version: missing field `major` at line 4 column 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsing and the call of text() both happen while lang is in force, so the expected text does
    // not depend on which of the two picks the language.
    for (bool en : {true, false}) {
      LanguageScope lang(en);
      auto code = parse_r2_code(code_of(c.zip));
      ASSERT_FALSE(code.has_value());
      EXPECT_EQ(code.error().text(), en ? c.en : c.pl);
    }
  }
}

TEST(R2CodeTest, ParsingKeepsValidModsAndReadsStoredEntries) {
  // Other tests read deflated entries; this one is stored without compression, and parsing must
  // accept both.
  ZipItem stored;
  stored.name = "export.r2x";
  stored.deflate = false;
  // Four of the six names are unfit: no hyphen, two hyphens, non-ASCII letters, and nothing before
  // the hyphen. They sit on both sides of the good ones, so stopping at the first unfit name would
  // show.
  stored.data =
      "profileName: '  spaced  '\nmods:\n"
      "- {name: NoHyphen, version: {major: 1, minor: 0, patch: 0}}\n"
      "- {name: Two-Hyp-hens, version: {major: 1, minor: 0, patch: 0}}\n"
      "- {name: Ünï-Code, version: {major: 1, minor: 0, patch: 0}}\n"
      "- {name: Good-One, version: {major: 2, minor: 0, patch: 1}}\n"
      "- {name: Good-One, version: {major: 2, minor: 0, patch: 1}, enabled: false}\n"
      "- {name: -Empty, version: {major: 1, minor: 0, patch: 0}}\n";
  auto code = parse_r2_code(code_of(ZipWriter().add(stored).add("config/x.cfg", "x").bytes()));
  ASSERT_TRUE(code.has_value()) << code.error().text();
  EXPECT_EQ(code->profileName, "  spaced  ");
  // Unfit names are dropped without failing the code. The repeated Good-One is kept, in its order
  // and with its own enabled state.
  ASSERT_EQ(code->mods.size(), 2u);
  EXPECT_EQ(code->mods[0].fullName, "Good-One");
  EXPECT_EQ(code->mods[0].version, "2.0.1");
  EXPECT_TRUE(code->mods[0].enabled);
  EXPECT_FALSE(code->mods[1].enabled);
}

// Checks the way from a profile's mod to the written record, which needs a version of three
// numbers that each fit in a u32.
TEST(R2CodeTest, ModsFromProfileEntries) {
  ModEntry m;
  m.fullName = "Own-A";
  // Set to the opposite of the record's usual state, so the check below shows that the value is
  // carried over and not a default.
  m.enabled = false;
  m.fromServer = true;
  // Outer spaces and a plus sign are accepted. Two parts, a suffix after the third number, or
  // 4294967296, one more than a u32 holds, give no record instead of a shortened or wrapped
  // version.
  for (const auto& [version, want] : std::vector<std::pair<std::string, std::optional<R2Version>>>{
           {"1.2.3", R2Version{1, 2, 3}},
           {" +1.0.4294967295 ", R2Version{1, 0, 4294967295u}},
           {"1.2", std::nullopt},
           {"1.2.3-beta", std::nullopt},
           {"1.2.4294967296", std::nullopt}}) {
    SCOPED_TRACE(version);
    m.version = version;
    auto got = r2_mod_from_entry(m);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      // The parentheses around the braces are needed: without them the preprocessor would split
      // the macro's arguments at the commas.
      EXPECT_EQ(*got, (R2Mod{"Own-A", *want, false}));
    }
  }
}

}  // namespace
