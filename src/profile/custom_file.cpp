/*
 * Checks a custom mod's record by its fields alone, without opening the file: one failed rule on
 * the name, the hash or the size gives the same message, which names the file.
 */
#include "profile/custom_file.hpp"

#include <algorithm>
#include <string_view>

#include "core/text.hpp"

namespace tovik {

namespace {

constexpr Text kInvalidCustomFile{"Nieprawidłowy plik własnego moda: {}", "Invalid custom mod file: {}"};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '.') return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) {
        // Neither slash nor backslash is in the set, so the name stays a single path component.
        return is_ascii_alnum(c) || std::string_view(" _-.()").find(c) != std::string_view::npos;
      }))
    return false;
  // Keeps `size() - 4` below from wrapping around for a name such as "a".
  if (name.size() < 4) return false;
  std::string ext(name.substr(name.size() - 4));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".dll" || ext == ".zip";
}

}  // namespace

Status validate_custom_file(const CustomFile& file) {
  if (!valid_file_name(file.file_name) || !is_lower_hex(file.sha256, 64) || file.size > kMaxCustomFileSize)
    return fail(AppError::msg(kInvalidCustomFile, {file.file_name}));
  return {};
}

}  // namespace tovik
