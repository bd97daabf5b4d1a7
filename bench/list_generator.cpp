/*
 * Writes a made-up package list as JSON text and keeps it in a file in the temporary folder for
 * the benchmarks to share. All variety comes from one generator with a fixed seed that is passed
 * through every helper, so the order of the draws is part of the result, and one more draw changes
 * everything after it. Version counts and package names are settled first, then the text is
 * appended piece by piece to a single string. Nothing is escaped on the way, so the word tables
 * must hold text that is valid inside a JSON string.
 */
#include "list_generator.hpp"

#include <cstdint>
#include <fstream>
#include <string_view>
#include <vector>

namespace tovik::bench {
namespace {

// A small generator whose whole state is one number: each call moves it on by a fixed step and
// mixes a copy into the result. The same seed repeats the same sequence.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives a value from 0 to n - 1. n must not be 0.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

constexpr std::string_view kWords[] = {
    "valheim", "mod",     "adds",     "the",    "server",  "client", "config", "items",   "build",  "pieces",
    "fix",     "improves", "map",     "boss",   "weapons", "armor",  "ship",   "portal",  "craft",  "sync",
    "Odin",    "Viking",  "biome",    "Mistlands", "Ashlands", "smelter", "inventory", "hotkey", "UI", "quality",
};
constexpr std::string_view kExtras[] = {
    "źródło", "Ærøskøbing", "łódź", "ÆON", "żółw", "naïve", "Straße", "日本語", "🙂", "\\\"quoted\\\"", "line\\nbreak",
    "\\u00e9t\\u00e9",
};
constexpr std::string_view kCategories[] = {"Mods", "Tools", "Libraries", "Client-side", "Server-side", "Misc",
                                            "Tweaks", "Items", "Equipment", "Crafting", "Building", "Creatures",
                                            "Audio", "Ashlands", "Mistlands", "Hildir's Request", "AI Generated",
                                            "Modpacks", "Player", "Utility", "Environment", "Bog Witch", "Food",
                                            "Magic", "Transportation", "TTS", "Maps", "Skills", "Boss", "World Gen",
                                            "Seasons", "Fishing", "Pets", "Cosmetic", "Language", "Combat", "Farming",
                                            "Graphics", "Performance", "Quality of Life"};

// Adds 36 characters in groups of 8, 4, 4, 4 and 12. The dash positions draw no number.
void uuid(Rng& r, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 36; ++i) out += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[r.below(16)];
}

// The ranges are chosen so that every result is a real date of the same width: years 2021 to 2024,
// months 01 to 09, days and hours 10 to 19, minutes 20 to 29, seconds 30 to 39 and six digits of
// fraction.
void date(Rng& r, std::string& out) {
  out += "202" + std::to_string(1 + r.below(4)) + "-0" + std::to_string(1 + r.below(9)) + "-1" +
         std::to_string(r.below(10)) + "T1" + std::to_string(r.below(10)) + ":2" + std::to_string(r.below(10)) +
         ":3" + std::to_string(r.below(10)) + "." + std::to_string(100000 + r.below(900000)) + "Z";
}

// Adds words until at least the given number of bytes is reached, so the text can run over by part
// of a word. Zero adds nothing. About one word in twelve comes from kExtras.
void description(Rng& r, size_t bytes, std::string& out) {
  size_t start = out.size();
  while (out.size() - start < bytes) {
    if (out.size() > start) out += ' ';
    if (r.below(12) == 0) out += kExtras[r.below(std::size(kExtras))];
    else out += kWords[r.below(std::size(kWords))];
  }
}

}  // namespace

std::string make_list(const ListShape& shape) {
  Rng r{42};
  // Version counts: most packages have a few, some have very many (as on the site).
  std::vector<size_t> counts(shape.packages, 1);
  // Each package already has one version, and only the rest is dealt out: 1000 packages and 5000
  // versions leave 4000. With fewer versions than packages, each package still gets one.
  size_t left = shape.versions > shape.packages ? shape.versions - shape.packages : 0;
  while (left > 0) {
    size_t i = r.below(shape.packages);
    // A quarter of the draws go to the first tenth of the packages, for 1000 packages the indexes
    // 0 to 100, which therefore collect far more versions.
    if (r.below(4) == 0) i = r.below(shape.packages / 10 + 1);  // the long-lived ones
    // Capped by what is left, so the total comes out exact.
    size_t add = std::min<size_t>(left, 1 + r.below(6));
    counts[i] += add;
    left -= add;
  }
  // All names are made before any text, so that a dependency can point to a package further down
  // the list. The index at the end keeps them unique, while owners repeat after 2300: index 2301
  // gives Owner1-Viking_2301.
  std::vector<std::string> names;
  names.reserve(shape.packages);
  for (size_t i = 0; i < shape.packages; ++i) {
    names.push_back("Owner" + std::to_string(i % 2300) + "-" + std::string(kWords[i % std::size(kWords)]) + "_" +
                    std::to_string(i));
  }
  std::string out;
  // An estimate of the final size, to avoid copying a large string again and again while it grows.
  // If it is too low, the string still grows by itself.
  out.reserve(shape.versions * (shape.description_bytes + 560));
  out += '[';
  for (size_t i = 0; i < shape.packages; ++i) {
    const std::string& full = names[i];
    size_t dash = full.find('-');
    std::string owner = full.substr(0, dash), name = full.substr(dash + 1);
    if (i) out += ',';
    out += "{\"name\":\"" + name + "\",\"full_name\":\"" + full + "\",\"owner\":\"" + owner +
           "\",\"package_url\":\"https://thunderstore.io/c/valheim/p/" + owner + "/" + name + "/\"";
    // below(n) is nonzero in all but one of n cases, so the first choice is the common one: one
    // package in five gets a link. The flags below work the same way, with one in 2000, 20 and
    // 200.
    out += ",\"donation_link\":" + std::string(r.below(5) ? "null" : "\"https://ko-fi.com/" + owner + "\"");
    out += ",\"date_created\":\"";
    date(r, out);
    out += "\",\"date_updated\":\"";
    date(r, out);
    out += "\",\"uuid4\":\"";
    uuid(r, out);
    // Gives -5 to 394. The cast to a signed type comes before the subtraction, as an unsigned
    // value would wrap around below zero.
    out += "\",\"rating_score\":" + std::to_string(static_cast<int64_t>(r.below(400)) - 5);
    out += ",\"is_pinned\":" + std::string(r.below(2000) ? "false" : "true");
    out += ",\"is_deprecated\":" + std::string(r.below(20) ? "false" : "true");
    out += ",\"has_nsfw_content\":" + std::string(r.below(200) ? "false" : "true");
    out += ",\"categories\":[";
    size_t ncat = r.below(4);
    for (size_t c = 0; c < ncat; ++c) {
      if (c) out += ',';
      out += '"';
      out += kCategories[r.below(std::size(kCategories))];
      out += '"';
    }
    out += "],\"versions\":[";
    for (size_t v = 0; v < counts[i]; ++v) {
      // The first part counts down, so the newest version comes first and no number repeats within
      // a package: three versions start with 3, 2 and 1.
      std::string number = std::to_string(counts[i] - v) + "." + std::to_string(r.below(20)) + "." +
                           std::to_string(r.below(50));
      if (v) out += ',';
      out += "{\"name\":\"" + name + "\",\"full_name\":\"" + full + "-" + number + "\",\"description\":\"";
      // The length varies from half to about one and a half times the setting, so that the average
      // stays near it: 200 asks for 100 to 299 bytes.
      description(r, shape.description_bytes / 2 + r.below(shape.description_bytes), out);
      out += "\",\"icon\":\"https://gcdn.thunderstore.io/live/repository/icons/" + full + "-" + number +
             ".png\",\"version_number\":\"" + number + "\",\"dependencies\":[";
      // Up to four dependencies. The first is the same package each time, and the others are drawn
      // from all names with a made-up version that need not exist in the list.
      size_t ndep = r.below(5);
      for (size_t d = 0; d < ndep; ++d) {
        if (d) out += ',';
        out += d == 0 ? "\"denikson-BepInExPack_Valheim-5.4.2202\""
                      : "\"" + names[r.below(names.size())] + "-1." + std::to_string(r.below(9)) + ".0\"";
      }
      out += "],\"download_url\":\"https://thunderstore.io/package/download/" + owner + "/" + name + "/" + number +
             "/\",\"downloads\":" + std::to_string(r.below(200000)) + ",\"date_created\":\"";
      date(r, out);
      out += "\",\"website_url\":\"https://github.com/" + owner + "/" + name + "\",\"is_active\":true,\"uuid4\":\"";
      uuid(r, out);
      out += "\",\"file_size\":" + std::to_string(1000 + r.below(5000000)) + "}";
    }
    out += "]}";
  }
  out += ']';
  return out;
}

std::filesystem::path bench_dir() {
  auto dir = std::filesystem::temp_directory_path() / "tovik-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

// An existing file is reused as it is, so a change to the generator or to the default shape shows
// only after the file is deleted.
std::filesystem::path list_file() {
  auto file = bench_dir() / "index-valheim.json";
  if (!std::filesystem::exists(file)) {
    std::string list = make_list({});
    auto tmp = file;
    // Written under another name and renamed when complete, so an interrupted run leaves no
    // partial list under the name that later runs look for.
    tmp += ".tmp";
    std::ofstream(tmp, std::ios::binary).write(list.data(), static_cast<std::streamsize>(list.size()));
    std::filesystem::rename(tmp, file);
  }
  return file;
}

}  // namespace tovik::bench
