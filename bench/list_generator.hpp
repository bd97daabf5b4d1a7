// A synthetic Thunderstore package list of the real Valheim list's shape.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace tovik::bench {

struct ListShape {
  size_t packages = 11000;
  size_t versions = 251000;  // in all, spread unevenly over the packages
  size_t description_bytes = 190;  // average per version
};

// Compact JSON as the site sends it: every key the site writes, dependencies, non-ASCII
// and escaped texts. Deterministic for a shape.
[[nodiscard]] std::string make_list(const ListShape& shape);

// The benchmarks' folder, $TMPDIR/tovik-bench, made when missing.
[[nodiscard]] std::filesystem::path bench_dir();
// The list of the default shape in the benchmarks' folder, made once and kept.
[[nodiscard]] std::filesystem::path list_file();

}  // namespace tovik::bench
