// Writes the synthetic Valheim-sized package list to a file, for benchmarks outside this process
// (the page benchmark loads it into `tovik --serve`).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "list_generator.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path file = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tovik-bench" / "index-valheim.json";
  if (fs::exists(file)) {
    std::printf("%s\n", file.c_str());
    return 0;
  }
  fs::create_directories(file.parent_path());
  const std::string list = tovik::bench::make_list({});
  fs::path part = file;
  part += ".part";
  if (!(std::ofstream(part, std::ios::binary).write(list.data(), static_cast<std::streamsize>(list.size())))) {
    std::fprintf(stderr, "cannot write %s\n", part.c_str());
    return 1;
  }
  fs::rename(part, file);
  std::printf("%s\n", file.c_str());
  return 0;
}
