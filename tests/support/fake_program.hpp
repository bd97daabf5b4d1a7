// Small executables that stand in for the programs Tovik starts (Steam, the game): each
// records its working folder and its arguments, one NUL-terminated item each.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::test {

struct Recorded {
  std::filesystem::path cwd;
  std::vector<std::string> args;  // without argv[0]
};

// Writes an executable shell script at `program` that records into `record` (whose path must
// hold no single quote) and then runs `extra` (shell text; empty for nothing).
void write_recorder(const std::filesystem::path& program, const std::filesystem::path& record,
                    std::string_view extra = "");
// Waits for the record to appear and reads it; nullopt when it never came.
std::optional<Recorded> wait_for_record(const std::filesystem::path& record);

}  // namespace tovik::test
