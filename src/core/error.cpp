#include "core/error.hpp"

namespace tovik {

std::atomic<bool> english_texts{false};

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  auto arg = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string say(const Text& text, std::initializer_list<std::string_view> args) {
  return fill(english() ? text.en : text.pl, args);
}

AppError AppError::io(const std::error_code& ec) {
  return io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

namespace {
constexpr Text kind_io{"Błąd pliku", "File error"};
constexpr Text kind_http{"Błąd sieci", "Network error"};
constexpr Text kind_json{"Nieprawidłowe dane JSON", "Invalid JSON data"};
constexpr Text kind_zip{"Nieprawidłowe archiwum zip", "Invalid zip archive"};
}  // namespace

std::string AppError::text() const {
  const Text* kind = nullptr;
  switch (kind_) {
    case ErrorKind::Msg: return detail_;
    case ErrorKind::Io: kind = &kind_io; break;
    case ErrorKind::Http: kind = &kind_http; break;
    case ErrorKind::Json: kind = &kind_json; break;
    case ErrorKind::Zip: kind = &kind_zip; break;
  }
  return say(*kind) + ": " + detail_;
}

}  // namespace tovik
