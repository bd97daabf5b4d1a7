/*
 * Tests the helpers that the rest of the program builds on: error texts in two languages, a JSON
 * reader with exact positions, text and encoding functions, and file operations confined to a root
 * folder. Most tests compare whole messages, so wording and columns are part of what they fix. The
 * file tests work on a real sandbox folder with links leading outside, and check both the result
 * and that the outside file is unchanged. Several of them play two copies of the program at once
 * by holding two descriptors for one name.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>

#include <chrono>

#include "core/confined.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "support/sandbox.hpp"

using namespace tovik;

TEST(AppErrorTest, MsgKeepsItsLanguageWhileKindTextsFollowTheFlag) {
  test::LanguageScope scope(false);
  // The Polish text comes first and the English second; set_english picks between them.
  constexpr Text hello{"Cześć {}", "Hello {}"};
  AppError m = AppError::msg(hello, {"Ola"});
  AppError io = AppError::io(std::string("disk full"));
  // The language changes after both errors were made. The first was filled in at creation and
  // stays Polish, while the second picks its prefix when text() is called.
  set_english(true);
  EXPECT_EQ(m.text(), "Cześć Ola");
  EXPECT_EQ(io.text(), "File error: disk full");
  set_english(false);
  EXPECT_EQ(io.text(), "Błąd pliku: disk full");
  EXPECT_EQ(AppError::http("x").text(), "Błąd sieci: x");
  EXPECT_EQ(AppError::json("x").text(), "Nieprawidłowe dane JSON: x");
  EXPECT_EQ(AppError::zip("x").text(), "Nieprawidłowe archiwum zip: x");
}

TEST(AppErrorTest, FillTakesPlaceholdersInOrder) {
  EXPECT_EQ(fill("[{}/{}] {} - installing", {"1", "3", "Mod"}), "[1/3] Mod - installing");
  // A placeholder without a value stays in the text as it is; having too few values is no error.
  EXPECT_EQ(fill("{} and {}", {"a"}), "a and {}");
}

TEST(AppErrorTest, AMessageCutsAHugeOutsideValueOnACharacterBoundary) {
  test::LanguageScope english(true);
  constexpr Text missing{"Brak: {}", "Not found: {}"};
  const std::string ellipsis = "…";
  std::string polish;
  // This letter takes two bytes in UTF-8, so a cut that counted bytes would keep half as many
  // letters, and an odd cut would split one.
  for (int i = 0; i < 10'001; ++i) polish += "ż";
  // The values lie well above the limit, exactly at it and far below it. At exactly kQuotedChars
  // nothing is cut and no ellipsis is added.
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {std::string(10'001, 'a'), std::string(kQuotedChars, 'a') + ellipsis},
      {polish, polish.substr(0, 2 * kQuotedChars) + ellipsis},
      {std::string(kQuotedChars, 'a'), std::string(kQuotedChars, 'a')},
      {"Own-Mod", "Own-Mod"},
  };
  for (const Case& c : cases) {
    // Both ways of building a message must cut alike, so each value goes through say and through
    // AppError::msg.
    EXPECT_EQ(say(missing, {c.value}), "Not found: " + c.shown);
    EXPECT_EQ(AppError::msg(missing, {c.value}).text(), "Not found: " + c.shown);
  }
  // A text of the program's own, such as an inner error, goes in whole.
  const std::string inner = "Network error: " + std::string(300, 'x');
  // Wrapping the value in whole switches the cut off; a nested error would otherwise lose its end.
  EXPECT_EQ(say(missing, {whole(inner)}), "Not found: " + inner);
  // Names and addresses built with fill are never cut.
  EXPECT_EQ(fill("{}.zip", {std::string(300, 'n')}), std::string(300, 'n') + ".zip");
}

// One refused text with the exact message expected for it.
struct JsonRefusal {
  const char* text;
  const char* message;
  // GoogleTest finds this function by argument lookup and uses it to print the parameter, which
  // keeps raw control bytes and invalid UTF-8 out of the test output.
  friend void PrintTo(const JsonRefusal& c, std::ostream* os) { *os << c.message; }
};

class JsonParseRefusal : public testing::TestWithParam<JsonRefusal> {};

TEST_P(JsonParseRefusal, IsAJsonErrorWithAPosition) {
  auto r = json::parse(GetParam().text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Json);
  EXPECT_EQ(r.error().detail(), GetParam().message);
}

// Columns count bytes from 1, and column 0 means that nothing of the line was read. In "{} x" the
// x is the fourth byte, hence column 4. A string with bad UTF-8 is reported at its closing quote,
// as in column 9 for the seventh byte C3. Numbers are judged by value and not by exponent:
// -0.000001e315 and 10e308 both have the magnitude 1e309, beyond the largest double of about
// 1.8e308.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParseRefusal,
    testing::Values(JsonRefusal{"\xEF\xBB\xBF{}", "expected value at line 1 column 0"},
                    JsonRefusal{"{} x", "trailing characters at line 1 column 4"},
                    JsonRefusal{"{\"a\":1,}", "trailing comma at line 1 column 7"},
                    JsonRefusal{"", "EOF while parsing a value at line 1 column 0"},
                    JsonRefusal{"{\"a\":01}", "invalid number at line 1 column 6"},
                    JsonRefusal{"[\"\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
                    JsonRefusal{"{\n\"a\": tru}", "expected ident at line 2 column 9"},
                    // Found by fuzzing: bytes that are not UTF-8 were taken into strings.
                    JsonRefusal{"{\"a\":\"\xC3h\"}", "invalid unicode code point at line 1 column 9"},
                    JsonRefusal{"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
                    // A number too large for a double read as zero.
                    JsonRefusal{"[1e999]", "number out of range at line 1 column 6"},
                    JsonRefusal{"[-0.000001e315]", "number out of range at line 1 column 14"},
                    JsonRefusal{"[10e308]", "number out of range at line 1 column 7"}));

TEST(JsonParse, AnEmptyViewWithoutDataIsEndOfText) {
  // A default string_view has a null data pointer, which the parser must accept like an empty
  // text.
  auto r = json::parse(std::string_view());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "EOF while parsing a value at line 1 column 0");
  // The offset is the number of bytes already read: after 4 of the 5 bytes, both letters of the
  // second line are behind it, so the column is 2.
  EXPECT_EQ(json::position_of("a\nbc\n", 4).suffix(), " at line 2 column 2");
  // An offset beyond the end is answered with the position of the end.
  EXPECT_EQ(json::position_of("a\nbc\n", 6).suffix(), " at line 3 column 0");
}

TEST(JsonParse, KeepsNumberKindsAndEscapes) {
  auto v = json::parse(R"({"u":18446744073709551615,"n":-1,"f":1.0,"e":1e3,"s":"\u0105\ud83d\ude00\n"})");
  ASSERT_TRUE(v.has_value()) << v.error().detail();
  auto o = json::Object::open(*v, "a map").value();
  EXPECT_EQ(o.u64("u").value(), 18446744073709551615ULL);
  // A value's position is its last byte: -1 ends at column 32.
  EXPECT_EQ(o.u64("n").error().detail(), "invalid value: integer `-1`, expected u64 at line 1 column 32");
  EXPECT_EQ(o.u64("f").error().detail(), "invalid type: floating point `1.0`, expected u64 at line 1 column 40");
  // An exponent makes a number floating even when its value is whole, so 1e3 is refused as 1000.0
  // and not read as 1000.
  EXPECT_EQ(o.u64("e").error().detail(), "invalid type: floating point `1000.0`, expected u64 at line 1 column 48");
  EXPECT_EQ(o.text("s").value(), "ą😀\n");
  // The quoted text is escaped again, so the line break can't split the message.
  EXPECT_EQ(o.u64("s").error().detail(), "invalid type: string \"ą😀\\n\", expected u64 at line 1 column 75");
  // A long text is quoted in part.
  auto long_text = json::parse("{\"s\":\"" + std::string(10'000, 'x') + "\"}").value();
  // Only the quote is shortened; the position still refers to the full text: 6 bytes before the
  // content, 10000 of content and the closing quote make 10007.
  EXPECT_EQ(json::Object::open(long_text, "a map").value().u64("s").error().detail(),
            "invalid type: string \"" + std::string(100, 'x') + "…\", expected u64 at line 1 column 10007");
  // Numbers too small for a double become zero instead of being refused, unlike those too large.
  auto tiny = json::parse("[1e-999,-2.5e-400,1000e-1000]");
  ASSERT_TRUE(tiny.has_value()) << tiny.error().detail();
  EXPECT_EQ((*tiny)[0].get<double>(), 0.0);
  // The sign survives the rounding to zero. Comparing with 0.0 wouldn't show it, because -0.0
  // equals 0.0.
  EXPECT_TRUE(std::signbit((*tiny)[1].get<double>()));
}

TEST(JsonParse, TooDeepNestingIsRefusedNotACrash) {
  // A parser that recursed for each bracket without a limit would run out of stack here and take
  // the whole test program down.
  std::string deep(100000, '[');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().detail().find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonObject, DuplicateAndMissingFieldsAtEveryLevel) {
  auto v = json::parse("{\"a\": 1, \"inner\": {\"b\": 2, \"b\": 3}, \"a\": 4, \"x\": 0, \"x\": 1}").value();
  auto o = json::Object::open(v, "a map").value();
  // Opening the object succeeds although keys repeat; the error comes when the repeated field is
  // read. The position is the end of the second key.
  EXPECT_EQ(o.u64("a").error().detail(), "duplicate field `a` at line 1 column 39");
  auto inner = json::Object::open(*o.get("inner").value(), "a map").value();
  EXPECT_EQ(inner.u64("b").error().detail(), "duplicate field `b` at line 1 column 30");
  // A missing field has no place of its own, so the closing brace of its object is named, column
  // 34.
  EXPECT_EQ(inner.u64("c").error().detail(), "missing field `c` at line 1 column 34");
  // A repeated key that the record does not read is skipped like any unknown key.
  EXPECT_EQ(inner.text_or("zzz", "d").value(), "d");
}

TEST(JsonObject, NullOnlyForOptionalFields) {
  auto v = json::parse(R"({"t": null, "b": null, "l": null})").value();
  auto o = json::Object::open(v, "a map").value();
  // For an optional field, null and an absent key mean the same.
  EXPECT_EQ(o.opt_text("t").value(), std::nullopt);
  EXPECT_EQ(o.opt_text("absent").value(), std::nullopt);
  // The default stands in for an absent key only. A null that is present is a wrong type, so a
  // caller doesn't get the default by accident.
  EXPECT_EQ(o.boolean_or("b", true).error().detail(), "invalid type: null, expected a boolean at line 1 column 21");
  EXPECT_FALSE(o.texts_or("l").has_value());
  EXPECT_EQ(o.boolean_or("absent", true).value(), true);
}

TEST(JsonObject, NestedRecordsAndTheFirstRepeatedKey) {
  // The reader takes the position of its value and hands it to open, so a wrong element is
  // reported where it stands in the list and not at the start.
  auto read_n = [](const json::Value& v, json::Pos at) -> Result<uint64_t> {
    auto o = json::Object::open(v, "struct N", at);
    if (!o) return fail(o.error());
    return o->u64("n");
  };
  // The raw string holds a real line break, so the columns start again at 1 from "nul" onwards.
  auto v = json::parse(R"({"one": {"n": 1}, "none": null, "list": [{"n": 2}, {"n": 3}], "bad": [{"n": 4}, 5],
"nul": null, "k": 1, "j": 1, "j": 2, "k": 3})").value();
  auto o = json::Object::open(v, "a map").value();
  EXPECT_EQ(o.opt_record("one", read_n).value(), std::optional<uint64_t>(1));
  EXPECT_EQ(o.opt_record("none", read_n).value(), std::nullopt);
  EXPECT_EQ(o.opt_record("absent", read_n).value(), std::nullopt);
  EXPECT_EQ(o.get_opt("none").value(), nullptr);
  EXPECT_EQ(o.records("list", read_n).value(), (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(o.records("absent", read_n).value().empty());
  // The third argument makes the list required; without it an absent key gives an empty list, as
  // on the line before.
  EXPECT_EQ(o.records("absent", read_n, true).error().detail(), "missing field `absent` at line 2 column 44");
  // Even where the list may be absent, null isn't taken for an empty one.
  EXPECT_EQ(o.records("nul", read_n).error().detail(), "invalid type: null, expected a sequence at line 2 column 11");
  EXPECT_EQ(o.records("bad", read_n).error().detail(),
            "invalid type: integer `5`, expected struct N at line 1 column 82");
  // The keys are checked in the order given, not in the order of the text.
  EXPECT_EQ(o.check_unique({"one", "k", "j"}).error().detail(), "duplicate field `k` at line 2 column 40");
  EXPECT_TRUE(o.check_unique({"one", "list"}).has_value());
}

TEST(JsonWrite, PrettyAndCompactForms) {
  json::Value v = json::Value::object();
  v["b"] = "ż\"\x01";
  // Keys keep the order of insertion, here b, a, c; sorting would change the written files. An
  // empty array stays on one line even in the pretty form.
  v["a"] = json::Value::array();
  v["c"] = json::Value::array({1});
  EXPECT_EQ(json::pretty(v), "{\n  \"b\": \"ż\\\"\\u0001\",\n  \"a\": [],\n  \"c\": [\n    1\n  ]\n}");
  EXPECT_EQ(json::compact(v), "{\"b\":\"ż\\\"\\u0001\",\"a\":[],\"c\":[1]}");
  // What the reader adds for itself never reaches a writer through clean().
  auto parsed = json::parse(R"({"k": {"x": 1, "x": 2}})").value();
  // Of two equal keys the first value remains, here 1. A writer given the parsed value without
  // clean could put the reader's own notes into the output.
  EXPECT_EQ(json::compact(json::clean(parsed)), "{\"k\":{\"x\":1}}");
}

TEST(TextTest, TrimTakeCharsAndLowerCase) {
  // The spaces include U+00A0, U+3000 and U+2029, which a trim by isspace on single bytes would
  // miss.
  EXPECT_EQ(trim("\u00a0\u3000 word \t\u2029"), "word");
  EXPECT_TRUE(is_blank(" \t\u00a0"));
  // The count is in characters and not in bytes: the three kept here take four bytes.
  EXPECT_EQ(take_chars("zażółć", 3), "zaż");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(to_lower("ÆON Straße İ"), "æon straße i̇");
  EXPECT_EQ(utf8_lossy("a\xFFz"), "a\uFFFDz");
}

TEST(UtilTest, TimeTextsUseTheShortestExactFraction) {
  using namespace std::chrono;
  sys_seconds base = sys_days{year{2025} / 3 / 7} + hours{18} + minutes{4} + seconds{9};
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing. So 120 ms is written as
  // .120 and not .12, and 123400 µs needs six digits because three would drop the 400.
  EXPECT_EQ(rfc3339(base), "2025-03-07T18:04:09+00:00");
  EXPECT_EQ(rfc3339(base + milliseconds{120}), "2025-03-07T18:04:09.120+00:00");
  EXPECT_EQ(rfc3339(base + microseconds{123400}), "2025-03-07T18:04:09.123400+00:00");
  EXPECT_EQ(rfc3339(base + nanoseconds{123456700}), "2025-03-07T18:04:09.123456700+00:00");
}

TEST(UtilTest, UuidHashAndBase64) {
  auto id = uuid_v4_hex().value();
  ASSERT_EQ(id.size(), 32u);
  // Without hyphens, index 12 is the version digit and index 16 the variant, whose two top bits
  // are 10; that leaves 8, 9, a or b.
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base64_encode("hello!?"), "aGVsbG8hPw==");
  EXPECT_EQ(base64_decode("aGVsbG8hPw==").value(), "hello!?");
  // One padding sign short makes 11 characters, which isn't a multiple of four.
  EXPECT_FALSE(base64_decode("aGVsbG8hPw=").has_value());
  EXPECT_FALSE(base64_decode("aGV$bG8h").has_value());
}

TEST(UtilTest, Base64RefusalsAreTheDecodersEnglishTextInEitherLanguage) {
  test::LanguageScope polish(false);
  // In "aGl=" the l stands for 37, binary 100101, whose last two bits belong to no byte and aren't
  // zero; the proper form ends in k, 36. That is refused, so two different texts can't decode to
  // the same bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"aGk", "Invalid base64 length"},
      {"a===", "Invalid base64 padding"},
      {"aG=k", "Invalid base64 padding"},
      {"aGl=", "Invalid base64 padding"},
      {"aGk=aGk=", "Invalid base64 padding"},
      {"aG*k", "Invalid base64 symbol at offset 2"},
  };
  for (const auto& [text, detail] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << text;
    // A Msg error would carry a text already chosen for one language, whereas these details stay
    // English under the Polish setting.
    EXPECT_NE(decoded.error().kind(), ErrorKind::Msg) << text << ": no finished message of the program's own";
    EXPECT_EQ(decoded.error().detail(), detail) << text;
  }
}

TEST(UtilTest, AtomicWriteReplacesWholeAndReadRefusesBadUtf8) {
  test::Sandbox box;
  auto target = box / "f.json";
  ASSERT_TRUE(write_file_atomic(target, "one").has_value());
  ASSERT_TRUE(write_file_atomic(target, "two").has_value());
  EXPECT_EQ(read_text_file(target).value(), "two");
  EXPECT_FALSE(fs::exists(box / "f.json.tmp"));
  // C3 announces a second byte of the range 80 to BF, and 28 isn't one.
  box.write("bad", "\xC3\x28");
  EXPECT_EQ(read_text_file(box / "bad").error().kind(), ErrorKind::Io);
  // A folder in the way of the temporary file leaves the old content whole.
  fs::create_directories(box / "f.json.tmp");
  EXPECT_FALSE(write_file_atomic(target, "three").has_value());
  EXPECT_EQ(read_text_file(target).value(), "two");
}

TEST(ConfinedTest, NothingBelowTheRootLeadsOutOfIt) {
  test::Sandbox box;
  const fs::path root = box / "root";
  box.write("outside/keep.txt", "keep");
  box.write("root/tree/a/b.txt", "b");
  fs::create_directory_symlink(box / "outside", root / "tree/a/linked-dir");
  fs::create_symlink(box / "outside/keep.txt", root / "tree/linked-file");
  // This link is a direct child of the root, so any path through it passes the link in the middle
  // and not at the end.
  fs::create_directory_symlink(box / "outside", root / "gate");

  // Removing a tree removes the links in it, never what they point to.
  ASSERT_TRUE(below::remove(root, "tree"));
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_EQ(box.read("outside/keep.txt"), "keep");
  EXPECT_TRUE(below::remove(root, "tree/missing")) << "nothing there is no error";

  // Through a linked folder nothing is made, written, renamed or removed.
  EXPECT_FALSE(below::create_file(root, "gate/new.txt", below::Existing::Replace));
  EXPECT_FALSE(below::open_dir(root, "gate/sub", true));
  EXPECT_FALSE(below::rename(root, "gate/keep.txt", "moved.txt"));
  EXPECT_FALSE(below::remove(root, "gate/keep.txt"));
  EXPECT_FALSE(below::exists(root, "gate/keep.txt"));
  // The last name of a path isn't followed, only looked at; links are refused where a path would
  // have to pass through them.
  EXPECT_TRUE(below::exists(root, "gate")) << "the link itself stands there";
  ASSERT_TRUE(below::remove(root, "gate"));
  EXPECT_EQ(box.read("outside/keep.txt"), "keep");

  // Only plain relative names.
  for (const char* bad : {"../outside/keep.txt", "a/../../outside/x", "/etc/passwd", "./x", ""}) {
    EXPECT_FALSE(below::create_file(root, bad, below::Existing::Replace)) << bad;
  }
  EXPECT_EQ(box.read("outside/keep.txt"), "keep");
  // Counting the items shows that nothing was created outside either, which reading keep.txt
  // couldn't.
  EXPECT_EQ(std::distance(fs::directory_iterator(box / "outside"), fs::directory_iterator()), 1);

  // An atomic write replaces a link at either name by a plain file.
  fs::create_symlink(box / "outside/keep.txt", root / "f.tmp");
  fs::create_symlink(box / "outside/keep.txt", root / "f");
  ASSERT_TRUE(below::write_atomic(root, "f", "f.tmp", "new"));
  EXPECT_FALSE(fs::is_symlink(root / "f"));
  EXPECT_EQ(box.read("root/f"), "new");
  EXPECT_EQ(box.read("outside/keep.txt"), "keep");
}

TEST(ConfinedTest, AFreshFileLeavesTheOldOneWholeToWhoeverHoldsIt) {
  test::Sandbox box;
  const fs::path root = box / "root";
  box.write("root/f.part", "old data");
  box.write("outside/keep.txt", "keep");
  // Stands for another process that still has the old file open. The descriptor stays with that
  // file whatever happens to its name.
  UniqueFd held(::open((root / "f.part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);

  // Fresh gives the name to a new file instead of truncating the old one, which the holder would
  // see as lost data.
  auto fresh = below::create_file(root, "f.part", below::Existing::Fresh);
  ASSERT_TRUE(fresh && *fresh);
  ASSERT_TRUE(write_all((*fresh)->get(), "new"));
  EXPECT_EQ(box.read("root/f.part"), "new");
  // The zeroed buffer is longer than the text, so what pread stores ends with a NUL and can be
  // made into a string.
  char buf[16] = {};
  EXPECT_EQ(::pread(held.get(), buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf), "old data") << "the holder's file is neither cut nor overwritten";

  // Only the file that still holds the name is renamed.
  EXPECT_EQ(below::rename_if_same(root, "f.part", "f", held.get()), false);
  EXPECT_FALSE(fs::exists(root / "f"));
  EXPECT_EQ(below::rename_if_same(root, "f.part", "f", (*fresh)->get()), true);
  EXPECT_EQ(box.read("root/f"), "new");
  EXPECT_EQ(below::rename_if_same(root, "f.part", "f", (*fresh)->get()), false) << "the name is gone";

  // A link gives way to a new file; a folder stays and is an error.
  fs::create_symlink(box / "outside/keep.txt", root / "f.part");
  ASSERT_TRUE(below::create_file(root, "f.part", below::Existing::Fresh));
  EXPECT_FALSE(fs::is_symlink(root / "f.part"));
  EXPECT_EQ(box.read("outside/keep.txt"), "keep");
  fs::remove(root / "f.part");
  // The folder isn't empty, so clearing the way would destroy its content.
  fs::create_directories(root / "f.part/inner");
  EXPECT_FALSE(below::create_file(root, "f.part", below::Existing::Fresh));
  EXPECT_TRUE(fs::exists(root / "f.part/inner"));
}

// Two copies of the program save one file at once under one temporary name: neither cuts
// nor writes into the other's file, and the target is one of them whole.
TEST(ConfinedTest, AnAtomicWriteLeavesAnotherCopysTemporaryFileWhole) {
  test::Sandbox box;
  const fs::path root = box / "root";
  // This descriptor plays the other copy, stopped halfway through its save.
  auto other = below::create_file(root, "f.tmp", below::Existing::Fresh);
  ASSERT_TRUE(other && *other);
  const int theirs = (*other)->get();
  ASSERT_TRUE(write_all(theirs, "their "));

  ASSERT_TRUE(below::write_atomic(root, "f", "f.tmp", "mine"));
  // The other copy goes on writing through its descriptor after the name was taken from it; the
  // bytes join its own file.
  ASSERT_TRUE(write_all(theirs, "whole text"));
  EXPECT_EQ(box.read("root/f"), "mine") << "the other copy's later writes never reach this file";

  // The other copy's file, whole, replaces it when that copy places it.
  ASSERT_TRUE(below::place_temporary(root, "f.tmp", "f", theirs));
  EXPECT_EQ(box.read("root/f"), "their whole text");
  EXPECT_FALSE(below::exists(root, "f.tmp"));
}

TEST(ConfinedTest, ATemporaryNameIsRenamedOrRemovedOnlyWhileItIsOnesOwn) {
  test::Sandbox box;
  const fs::path root = box / "root";
  // The folder d doesn't exist yet and is made on the way.
  auto mine = below::create_temporary(root, "d/f.part");
  ASSERT_TRUE(mine);
  ASSERT_TRUE(write_all(mine->get(), "mine"));
  auto theirs = below::create_temporary(root, "d/f.part");  // another copy begins the same file
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(write_all(theirs->get(), "theirs"));

  // The call succeeds without removing anything, because the name now belongs to the second file.
  // A cleanup after a failed save can thus run without asking who owns the name.
  ASSERT_TRUE(below::remove_temporary(root, "d/f.part", mine->get()));
  EXPECT_EQ(box.read("root/d/f.part"), "theirs") << "the other copy's file keeps its name";

  // Placed while the name is another's: this content whole at the target, theirs untouched.
  ASSERT_TRUE(below::place_temporary(root, "d/f.part", "d/f", mine->get()));
  EXPECT_EQ(box.read("root/d/f"), "mine");
  char buf[16] = {};
  EXPECT_EQ(::pread(theirs->get(), buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf), "theirs");
  // This time the name is the caller's own, so it is used up and no temporary file remains.
  ASSERT_TRUE(below::place_temporary(root, "d/f.part", "d/f", theirs->get()));
  EXPECT_EQ(box.read("root/d/f"), "theirs");
  EXPECT_FALSE(below::exists(root, "d/f.part"));

  // One's own temporary file is removed; nothing there is no error.
  auto own = below::create_temporary(root, "d/f.part");
  ASSERT_TRUE(own);
  ASSERT_TRUE(below::remove_temporary(root, "d/f.part", own->get()));
  EXPECT_FALSE(below::exists(root, "d/f.part"));
  // The name is already gone, so cleaning up twice does no harm.
  EXPECT_TRUE(below::remove_temporary(root, "d/f.part", own->get()));
  EXPECT_EQ(box.read("root/d/f"), "theirs");
}

TEST(ConfinedTest, AFolderLockKeepsOtherLockersOutUntilItGoes) {
  test::Sandbox box;
  const fs::path root = box / "root";
  // A flock lock belongs to the open file and not to the process, so opening the folder a second
  // time competes with the first as another process would. LOCK_NB makes it fail at once instead
  // of waiting forever in the same thread.
  auto try_lock = [&] {
    UniqueFd dir(::open((root / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() >= 0 && ::flock(dir.get(), LOCK_EX | LOCK_NB) == 0;
  };
  {
    below::FolderLock lock(root, "d");
    ASSERT_TRUE(fs::is_directory(root / "d")) << "the folder is made";
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());
}

namespace {

// The count includes the descriptor used for the listing itself, so only the difference between
// two calls means something.
size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

}  // namespace

// Folders kept open by one change: what it moves or removes is looked up afresh, so an item at
// an old path is never found in the folder that went elsewhere; links on the way are refused as
// by the one-call functions; and however many folders a change walks, only so many stay open.
TEST(ConfinedTest, KeptFoldersFollowWhatMovesAndStayBelowTheRoot) {
  test::Sandbox box;
  const fs::path root = box / "root";
  box.write("root/a/b/f.txt", "f");
  box.write("outside/keep.txt", "keep");
  fs::create_directory_symlink(box / "outside", root / "gate");
  below::Folders folders(root);

  // Besides checking the kind, this walks through a and b, which gives the object folders to keep
  // before the rename.
  ASSERT_EQ(folders.kind_of("a/b/f.txt").value(), below::Kind::File);
  // The first value() unwraps the result and the second the optional inside it, which is separate
  // from a failure.
  const auto id = folders.identity_of("a/b/f.txt").value().value();
  ASSERT_TRUE(folders.rename_new("a", "c"));
  EXPECT_EQ(folders.kind_of("a/b/f.txt").value(), below::Kind::Missing) << "a/b went along with a";
  EXPECT_EQ(folders.identity_of("c/b/f.txt").value(), id) << "a rename keeps the identity";
  // The path is made again behind the object's back, so the next lookup must find the new folder
  // and not the one that moved to c.
  box.write("root/a/b/f.txt", "new");
  EXPECT_NE(folders.identity_of("a/b/f.txt").value(), id);
  // Unlike a plain rename, rename_new doesn't replace an existing target.
  EXPECT_EQ(folders.rename_new("a/b/f.txt", "c/b/f.txt").error().detail(), "File exists (os error 17)");
  ASSERT_TRUE(folders.remove("c"));
  EXPECT_FALSE(fs::exists(root / "c"));
  EXPECT_EQ(folders.kind_of("c/b/f.txt").value(), below::Kind::Missing);
  // A folder that still holds something gives false and not an error, so callers can try to tidy
  // up without checking first.
  EXPECT_FALSE(folders.remove_empty("a").value()) << "a holds b";
  ASSERT_TRUE(folders.remove("a/b/f.txt"));
  EXPECT_TRUE(folders.remove_empty("a/b").value());
  EXPECT_TRUE(folders.open("a/b", true).value()) << "made again";

  // Through the linked folder nothing is found, moved or removed; the link itself is.
  EXPECT_FALSE(folders.open("gate/sub", true));
  EXPECT_FALSE(folders.kind_of("gate/keep.txt"));
  EXPECT_FALSE(folders.identity_of("gate/keep.txt"));
  // identity_at takes a single name within an open folder; a separator would let the path pass
  // through the link.
  EXPECT_FALSE(below::identity_at(folders.open("").value().value(), "gate/keep.txt")) << "one name only";
  EXPECT_FALSE(folders.rename_new("gate/keep.txt", "moved.txt"));
  // The target path is checked like the source path.
  EXPECT_FALSE(folders.rename_new("a/b", "gate/b"));
  EXPECT_FALSE(folders.remove("gate/keep.txt"));
  EXPECT_FALSE(folders.remove_empty("gate/sub"));
  EXPECT_EQ(folders.kind_of("gate").value(), below::Kind::Link);
  ASSERT_TRUE(folders.remove("gate"));
  EXPECT_EQ(box.read("outside/keep.txt"), "keep");

  // Repeated and trailing separators name the same folder; no form leads out.
  EXPECT_EQ(folders.kind_of("a//b/").value(), below::Kind::Folder);
  for (const char* bad : {"./a/b", "a/../../outside/keep.txt", "/etc/passwd", ""}) {
    EXPECT_FALSE(folders.kind_of(bad)) << bad;
  }

  const size_t before = open_descriptors();
  // Each round walks many, its numbered folder and deep. Keeping every folder open would add
  // hundreds of descriptors, far more than the 80 allowed below.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(folders.open("many/" + std::to_string(i) + "/deep", true).value());
  EXPECT_LT(open_descriptors(), before + 80);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "many"), fs::directory_iterator()), 300);
}

// Folders of many items, more than one read of the listing takes, are listed and removed whole.
TEST(ConfinedTest, ListingsAndRemovalsTakeEveryItemOfALargeFolder) {
  test::Sandbox box;
  const fs::path root = box / "root";
  const std::string long_name(120, 'n');
  // Over 600 names of more than 120 bytes come to more than 72000 bytes of names alone, which
  // forces the listing into several reads.
  for (int i = 0; i < 600; ++i) box.write("root/big/" + long_name + std::to_string(i), "x");
  fs::create_directories(root / "big/sub/deeper");
  // The target doesn't exist yet; the write on the next line creates it.
  fs::create_directory_symlink(box / "outside", root / "big/linked");
  box.write("outside/keep.txt", "keep");

  auto dir = below::open_dir(root, "big", false);
  ASSERT_TRUE(dir && *dir);
  auto items = list_items((**dir).get());
  ASSERT_TRUE(items);
  std::map<std::string, bool> listed;
  for (const DirItem& item : *items) listed[item.name] = item.folder;
  // The 600 files, sub and linked make 602. The entries "." and ".." and the folder deeper inside
  // sub aren't among them.
  EXPECT_EQ(listed.size(), 602u);
  EXPECT_TRUE(listed.at("sub"));
  EXPECT_FALSE(listed.at("linked")) << "a link is never a folder";
  EXPECT_FALSE(listed.at(long_name + "599"));

  // Removal has to go down two levels and take the link itself without entering it.
  ASSERT_TRUE(below::remove(root, "big"));
  EXPECT_FALSE(fs::exists(root / "big"));
  EXPECT_EQ(box.read("outside/keep.txt"), "keep");
}
