/*
 * Builds the program's messages and the display text of its errors. `say` picks a language, clips
 * values from outside and gives them to `fill_from`, which `fill` calls without clipping.
 * `AppError::text` puts a kind's label, in the language of that moment, before the stored detail.
 */
#include "core/error.hpp"

#include <vector>

#include "core/text.hpp"

namespace tovik {

std::atomic<bool> english_texts{false};

namespace {

template <class It>
std::string fill_from(std::string_view pattern, It arg, It end) {
  std::string out;
  out.reserve(pattern.size() + 32);
  for (size_t i = 0; i < pattern.size(); ++i) {
    // The pattern "{} of {}" with the one argument "3" gives "3 of {}". Inserted text is not
    // scanned again, so a "{}" inside a value stays as it is.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != end) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  return fill_from(pattern, args.begin(), args.end());
}

std::string clipped(std::string_view value, size_t max_chars) {
  std::string head = take_chars(value, max_chars);
  // Both sizes are in bytes: a shorter head means that something was cut.
  return head.size() < value.size() ? head + "…" : head;
}

std::string say(std::string_view one_language, std::initializer_list<Arg> args) {
  std::vector<std::string> values;
  values.reserve(args.size());
  // The strings are owned here because `clipped` returns a temporary.
  for (const Arg& a : args) values.push_back(a.whole ? std::string(a.text) : clipped(a.text));
  return fill_from(one_language, values.begin(), values.end());
}

std::string say(const Text& text, std::initializer_list<Arg> args) { return say(english() ? text.en : text.pl, args); }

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
