// The one error type, the process-wide language flag and the bilingual message helper.
#pragma once
#include <atomic>
#include <concepts>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace tovik {

// English when true, Polish otherwise. A plain relaxed flag: a message made while it
// changes may come out in either language, and nothing else depends on it.
extern std::atomic<bool> english_texts;
inline bool english() { return english_texts.load(std::memory_order_relaxed); }
inline void set_english(bool on) { english_texts.store(on, std::memory_order_relaxed); }

// A message of the program's own: the Polish and the English literal.
struct Text {
  std::string_view pl;
  std::string_view en;
};

// Fills "{}" placeholders in order; extra placeholders stay as they are. Nothing is cut: it
// also builds names and addresses.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args = {});

// A message quotes at most this many characters of a value from outside (a name, an
// address, a server's text), so a huge input is never echoed back whole.
inline constexpr size_t kQuotedChars = 200;
// `value` as a message quotes it: its first `max_chars` characters, cut on a UTF-8 boundary,
// and "…" in place of the rest.
[[nodiscard]] std::string clipped(std::string_view value, size_t max_chars = kQuotedChars);

// A placeholder value of a message. It is taken to come from outside and is `clipped`; a text
// of the program's own that may be longer (an inner error's text) is passed as `whole(text)`.
struct Arg {
  template <std::convertible_to<std::string_view> T>
  Arg(const T& value) : text(value) {}  // NOLINT(google-explicit-constructor): messages list plain texts
  std::string_view text;
  bool whole = false;
};
[[nodiscard]] inline Arg whole(std::string_view own) {
  Arg a(own);
  a.whole = true;
  return a;
}

// The one way a message is made: picks the language now and fills the placeholders.
std::string say(const Text& text, std::initializer_list<Arg> args = {});
// The same for a text of one language only (the shell's own, a component's English text).
std::string say(std::string_view one_language, std::initializer_list<Arg> args = {});

enum class ErrorKind { Msg, Io, Http, Json, Zip };

// A Msg is finished text in the language of the moment it was made; the other kinds keep
// the component's English text and get their kind text when the answer is made.
class AppError {
 public:
  static AppError msg(std::string text) { return {ErrorKind::Msg, std::move(text)}; }
  static AppError msg(const Text& text, std::initializer_list<Arg> args = {}) {
    return {ErrorKind::Msg, say(text, args)};
  }
  static AppError io(std::string detail) { return {ErrorKind::Io, std::move(detail)}; }
  static AppError io(const std::error_code& ec);
  static AppError http(std::string detail) { return {ErrorKind::Http, std::move(detail)}; }
  static AppError json(std::string detail) { return {ErrorKind::Json, std::move(detail)}; }
  static AppError zip(std::string detail) { return {ErrorKind::Zip, std::move(detail)}; }

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  // The inner text: the message of a Msg, the component's text otherwise.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The display text, with the kind text in the language of this moment.
  [[nodiscard]] std::string text() const;

  bool operator==(const AppError&) const = default;

 private:
  AppError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  ErrorKind kind_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

// The zip reader's fixed texts.
namespace zip_text {
inline constexpr std::string_view io = "i/o error";
inline constexpr std::string_view invalid_prefix = "invalid Zip archive: ";
inline constexpr std::string_view unsupported_prefix = "unsupported Zip archive: ";
inline constexpr std::string_view file_not_found = "specified file not found in archive";
inline constexpr std::string_view invalid_password = "provided password is incorrect";
}  // namespace zip_text

}  // namespace tovik
