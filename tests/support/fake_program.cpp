/*
 * Writes a shell script that stands in for a real program and records its working directory and
 * arguments, then waits for that record and reads it back.
 */
#include "support/fake_program.hpp"

#include <fstream>
#include <sstream>

#include "support/sandbox.hpp"

namespace tovik::test {

void write_recorder(const fs::path& program, const fs::path& record, std::string_view extra) {
  fs::create_directories(program.parent_path());
  fs::create_directories(record.parent_path());
  // The script writes to a ".part" file and renames it, so a waiting test never sees half a
  // record.
  std::ofstream(program, std::ios::binary)
      << "#!/bin/sh\n"
      << "out='" << record.string() << "'\n"
      << "printf '%s\\0' \"$(pwd -P)\" \"$@\" > \"$out.part\" && mv \"$out.part\" \"$out\"\n"
      << extra << "\n";
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
}

std::optional<Recorded> wait_for_record(const fs::path& record) {
  if (!wait_for([&] { return fs::exists(record); })) return std::nullopt;
  std::ifstream in(record, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<std::string> items;
  size_t start = 0;
  // Each item ends with a NUL, so empty arguments and ones with line breaks survive.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    items.push_back(text.substr(start, end - start));
  }
  if (items.empty()) return std::nullopt;
  Recorded r;
  r.cwd = items.front();
  r.args.assign(items.begin() + 1, items.end());
  return r;
}

}  // namespace tovik::test
