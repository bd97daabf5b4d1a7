/*
 * Turns the JSON package list into a `PackageIndex` in one forward pass of simdjson's on-demand
 * parser over padded bytes, copied or mapped. `run` walks the outer array, `read_package` fills
 * one reused raw record, and `keep` moves its strings into the index. A read function that returns
 * false has first filled `failure_`, which `failed` turns into an error with a position. Once the
 * array is read, the categories are sorted and the tables behind `find_package` and the lower-case
 * texts are built from the finished entries.
 */
#include "thunderstore/index.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <simdjson.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "thunderstore/names.hpp"

namespace tovik::thunderstore {

namespace od = simdjson::ondemand;

// `mapped` is the length of the whole mapping, padding included, as munmap needs it; zero marks a
// heap array from the constructor.
void PaddedBytes::Release::operator()(char* p) const {
  if (mapped) ::munmap(p, mapped);
  else delete[] p;
}

// Only the padding is set here. The first `size` bytes stay uninitialised until the caller fills
// them, as `copy_of` does.
PaddedBytes::PaddedBytes(size_t size)
    : data_(std::unique_ptr<char, Release>(new char[size + kPadding], Release{0})), size_(size) {
  std::memset(data_.get() + size, 0, kPadding);
}

Result<PaddedBytes> PaddedBytes::map_file(int fd, size_t size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds file and padding up to whole pages. With 4096-byte pages and 64 bytes of padding, a
  // file of exactly 4096 bytes gives 8255 / 4096 = 2 pages, so a whole anonymous page is left
  // behind it for the padding.
  const size_t len = (size + kPadding + page - 1) / page * page;
  // Anonymous zero pages first, then the file over their start: the padding reads as zeros
  // whether the file ends inside a page or on its boundary.
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return fail(AppError::io(std::error_code(errno, std::generic_category())));
  PaddedBytes out;
  // `out` owns the range before the file is mapped over it, so the error return below unmaps it.
  // An empty file skips that second call, since mmap refuses a length of zero.
  out.data_ = std::unique_ptr<char, Release>(static_cast<char*>(p), Release{len});
  if (size > 0 && ::mmap(p, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED) {
    return fail(AppError::io(std::error_code(errno, std::generic_category())));
  }
  out.size_ = size;
  return out;
}

// Does nothing for a heap copy, whose bytes could not be read back. Pages dropped from the mapping
// are filled from the file again when touched, so earlier text stays readable, only slower.
void PaddedBytes::release_before(const char* at) const {
  if (!data_.get_deleter().mapped || at <= data_.get()) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds down, so the page `at` stands in is kept: 10000 bytes in, with 4096-byte pages, the
  // first 8192 are given back.
  size_t len = std::min(static_cast<size_t>(at - data_.get()), size_) / page * page;
  if (len > 0) ::madvise(data_.get(), len, MADV_DONTNEED);
}

PaddedBytes PaddedBytes::copy_of(std::string_view bytes) {
  PaddedBytes out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

namespace {

// The deepest nesting of arrays and objects read: the list itself and a thousand levels below
// it. Deeper text is refused rather than walked on the stack; simdjson's own limit is 1024.
constexpr int kMaxNesting = 1001;

bool digit(char c) { return c >= '0' && c <= '9'; }

// A number token without fraction or exponent.
bool is_integer_token(std::string_view t) {
  // Looks only at the first character and for a fraction or exponent, so `12x` passes too.
  // `read_u64` and `read_i64` therefore ask `json::is_valid_scalar` before they rely on it.
  if (t.empty() || !(t.front() == '-' || digit(t.front()))) return false;
  return t.find_first_of(".eE") == std::string_view::npos;
}

// serde-style description of a token for type errors: "null", "integer `5`", "map", ...
std::string describe_token(std::string_view t) {
  if (t.empty()) return "value";
  switch (t.front()) {
    case 'n': return "null";
    case 't': return "boolean `true`";
    case 'f': return "boolean `false`";
    case '"': return "string " + std::string(t);
    case '[': return "sequence";
    case '{': return "map";
    default:
      if (is_integer_token(t)) return "integer `" + std::string(t) + "`";
      return "floating point `" + std::string(t) + "`";
  }
}

// Separates broken JSON from a wrong type. A token that starts like a literal or number but is not
// a valid one, such as `tru`, is a fault of the text; a string or a list in the same place is a
// type error.
bool is_scalar_start(char c) { return c == 't' || c == 'f' || c == 'n' || c == '-' || digit(c); }

// simdjson's raw token of a value runs on to the next structural character: drop the white
// space before it.
std::string_view trim_token(std::string_view t) {
  // Most tokens end in a visible byte and need no trimming. The cast matters where char is signed:
  // bytes from 0x80 up would otherwise compare as negative.
  if (t.empty() || static_cast<unsigned char>(t.back()) > ' ') return t;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

std::string lower(std::string_view s) {
  // Plain ASCII lower-cases the same way in the root locale; only other texts need ICU.
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) return to_lower(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A read that failed; `at` points at the byte the message is about. A fault of the JSON text
// itself is worded and placed by the record reader's scanner, which scans the list again.
struct Failure {
  std::string message;
  // Left null, it makes `failed` report position 0.
  const char* at = nullptr;
  // When set, `failed` takes message and place from `json::find_fault`; the ones stored here serve
  // only if that scan finds no fault.
  bool syntax = false;
};

// One bit for each known key, so a single `seen` mask shows both a repeated and a missing key.
// Zero is kept free to mean an unknown key.
enum PackageKey : uint32_t {
  kName = 1u << 0,
  kFullName = 1u << 1,
  kOwner = 1u << 2,
  kPackageUrl = 1u << 3,
  kDateUpdated = 1u << 4,
  kRating = 1u << 5,
  kPinned = 1u << 6,
  kDeprecated = 1u << 7,
  kNsfw = 1u << 8,
  kCategories = 1u << 9,
  kVersions = 1u << 10,
};

// These bits overlap those of `PackageKey` (`kVersionNumber` and `kName` are both 1), so a mask of
// one kind must not be tested with the other.
enum VersionKey : uint32_t {
  kVersionNumber = 1u << 0,
  kDescription = 1u << 1,
  kIcon = 1u << 2,
  kDependencies = 1u << 3,
  kDownloadUrl = 1u << 4,
  kDownloads = 1u << 5,
  kFileSize = 1u << 6,
};

// Key matching runs a few million times per list: compare with lengths known at compile time.
template <size_t N>
bool is(std::string_view k, const char (&lit)[N]) {
  // Does not check the length: it reads N - 1 bytes of `k` whatever its size. The caller must have
  // matched the size first, as the switches below do.
  return std::memcmp(k.data(), lit, N - 1) == 0;
}

// A new key must stand under the case of its exact length, or it is taken for unknown and skipped
// without an error. Keys of equal length, such as `full_name` and `is_pinned` with 9, share a
// case.
uint32_t package_key(std::string_view k) {
  switch (k.size()) {
    case 4: return is(k, "name") ? uint32_t{kName} : 0u;
    case 5: return is(k, "owner") ? uint32_t{kOwner} : 0u;
    case 8: return is(k, "versions") ? uint32_t{kVersions} : 0u;
    case 9: return is(k, "full_name") ? uint32_t{kFullName} : (is(k, "is_pinned") ? uint32_t{kPinned} : 0u);
    case 10: return is(k, "categories") ? uint32_t{kCategories} : 0u;
    case 11: return is(k, "package_url") ? uint32_t{kPackageUrl} : 0u;
    case 12: return is(k, "date_updated") ? uint32_t{kDateUpdated} : (is(k, "rating_score") ? uint32_t{kRating} : 0u);
    case 13: return is(k, "is_deprecated") ? uint32_t{kDeprecated} : 0u;
    case 16: return is(k, "has_nsfw_content") ? uint32_t{kNsfw} : 0u;
    default: return 0;
  }
}

uint32_t version_key(std::string_view k) {
  switch (k.size()) {
    case 4: return is(k, "icon") ? uint32_t{kIcon} : 0u;
    case 9: return is(k, "downloads") ? uint32_t{kDownloads} : (is(k, "file_size") ? uint32_t{kFileSize} : 0u);
    case 11: return is(k, "description") ? uint32_t{kDescription} : 0u;
    case 12:
      return is(k, "dependencies") ? uint32_t{kDependencies} : (is(k, "download_url") ? uint32_t{kDownloadUrl} : 0u);
    case 14: return is(k, "version_number") ? uint32_t{kVersionNumber} : 0u;
    default: return 0;
  }
}

// Reads one list, once. Token views point into the text, while what goes into a raw record is
// copied out of it, so the index does not depend on the bytes afterwards.
class Reader {
 public:
  explicit Reader(const PaddedBytes& bytes) : source_(bytes), bytes_(bytes.view()) {}

  Result<PackageIndex> run();

 private:
  const PaddedBytes& source_;
  std::string_view bytes_;
  // Owns the buffers that `doc_` walks through, so it has to live at least as long as `doc_`.
  od::parser parser_;
  od::document doc_;
  Failure failure_;
  // Shared by `key_of` and `check_text`. A key that had escapes is a view of this string and goes
  // stale at the next call of either, so a key must be used before its value is read.
  std::string scratch_;
  const char* key_end_ = nullptr;    // the closing quote of the last key read
  const char* token_end_ = nullptr;  // the next structural character after the last token read
  static constexpr ptrdiff_t kReleaseStep = ptrdiff_t{8} << 20;
  // Initialised from `bytes_`, so it has to stay declared after it.
  const char* released_ = bytes_.data();

  bool fail_at(std::string message, const char* at) {
    failure_ = {std::move(message), at, false};
    return false;
  }
  bool fail_syntax(simdjson::error_code e) {
    const char* at = nullptr;
    // The iterator has no location once it is past the last token; the fault is then placed at the
    // end of the text.
    if (doc_.current_location().get(at) != simdjson::SUCCESS) at = bytes_.data() + bytes_.size();
    failure_ = {std::string(simdjson::error_message(e)), at, true};
    return false;
  }
  // Errors about a value point at its last byte, and `failed` adds one. For `true` at offsets 10
  // to 13 this gives 13, and the reported position is worked out from 14.
  const char* last_of(std::string_view token) const { return token.data() + token.size() - (token.empty() ? 0 : 1); }

  bool token(od::value& v, std::string_view& out) {
    std::string_view raw = v.raw_json_token();
    // Taken from the untrimmed token, since `string_ends` needs the character after the white
    // space. Reading the token does not consume the value, so a caller can still open it as an
    // array or object.
    token_end_ = raw.data() + raw.size();
    out = trim_token(raw);
    if (out.empty()) return fail_syntax(simdjson::TAPE_ERROR);
    return true;
  }
  // A literal or number that is not valid JSON.
  bool bad_scalar(std::string_view tok) {
    failure_ = {"invalid number", tok.data(), true};
    return false;
  }
  // A string value whose token was read. The iterator skips it later, and its skipping takes a
  // string followed by ":" for a key: refused here, or text that is not JSON would pass.
  bool string_ends(std::string_view tok) {
    if (tok.size() < 2 || tok.back() != '"') return fail_syntax(simdjson::STRING_ERROR);
    if (token_end_ < bytes_.data() + bytes_.size() && *token_end_ == ':') return fail_syntax(simdjson::TAPE_ERROR);
    return true;
  }
  bool type_error(std::string_view tok, std::string_view expected) {
    return fail_at("invalid type: " + describe_token(tok) + ", expected " + std::string(expected), last_of(tok));
  }

  bool read_text(od::value& v, std::string& out);
  bool check_text(od::value& v);
  bool read_bool(od::value& v, bool& out);
  bool read_u64(od::value& v, uint64_t& out);
  bool read_i64(od::value& v, int64_t& out);
  bool read_texts(od::value& v, std::vector<std::string>& out);
  // `depth` of the value as the whole-document scan counts it.
  bool skip(od::value& v, int depth);
  bool key_of(od::field& f, std::string_view& out);
  const char* object_end();
  void keep(RawPackage& raw, PackageIndex& index, std::unordered_map<std::string, size_t, NameHash, std::equal_to<>>& cats);
  bool read_version(od::value& v, RawVersion& out, bool keep_texts);
  bool read_package(od::value& v, RawPackage& out);

  Result<PackageIndex> failed();
};

bool Reader::read_text(od::value& v, std::string& out) {
  std::string_view tok;
  if (!token(v, tok)) return false;
  if (tok.front() != '"') return type_error(tok, "a string");
  if (!string_ends(tok)) return false;
  std::string_view body = tok.substr(1, tok.size() - 2);
  // Without a backslash the bytes between the quotes are the text itself and are copied straight.
  // Cutting off the two quotes relies on `string_ends` having found both.
  if (std::memchr(body.data(), '\\', body.size()) == nullptr) {
    out.assign(body);
    return true;
  }
  out.clear();
  if (!json::read_string_token(tok, out)) return fail_syntax(simdjson::STRING_ERROR);
  return true;
}

// Puts a string through the same checks as `read_text` without storing it, for skipped values and
// for texts the index does not keep.
bool Reader::check_text(od::value& v) {
  std::string_view tok;
  if (!token(v, tok)) return false;
  if (tok.front() != '"') return type_error(tok, "a string");
  if (!string_ends(tok)) return false;
  std::string_view body = tok.substr(1, tok.size() - 2);
  if (std::memchr(body.data(), '\\', body.size()) == nullptr) return true;
  scratch_.clear();
  if (!json::read_string_token(tok, scratch_)) return fail_syntax(simdjson::STRING_ERROR);
  return true;
}

bool Reader::read_bool(od::value& v, bool& out) {
  std::string_view tok;
  if (!token(v, tok)) return false;
  // There is no leniency for `null`: it is a valid scalar, so it ends as a type error and not as a
  // fault of the text.
  if (tok == "true") out = true;
  else if (tok == "false") out = false;
  else if (is_scalar_start(tok.front()) && !json::is_valid_scalar(tok)) return bad_scalar(tok);
  else return type_error(tok, "a boolean");
  return true;
}

bool Reader::read_u64(od::value& v, uint64_t& out) {
  std::string_view tok;
  if (!token(v, tok)) return false;
  // The common case, plain digits, is valid JSON as it stands.
  if (auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out);
      r.ec == std::errc() && r.ptr == tok.data() + tok.size() && (tok.size() == 1 || tok.front() != '0')) {
    return true;
  }
  // Reached by whatever is not plain digits: `007` must be refused as JSON although from_chars
  // reads it, `5.0` is a type error, and `-5` gets its own message.
  if (is_scalar_start(tok.front()) && !json::is_valid_scalar(tok)) return bad_scalar(tok);
  if (!is_integer_token(tok)) return type_error(tok, "u64");
  if (tok.front() == '-') {
    return fail_at("invalid value: integer `" + std::string(tok) + "`, expected u64", last_of(tok));
  }
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  // Only a valid, non-negative integer gets this far, so the one failure left is size:
  // 18446744073709551616 is one more than a u64 holds.
  if (r.ec != std::errc()) return fail_at("number out of range", last_of(tok));
  return true;
}

bool Reader::read_i64(od::value& v, int64_t& out) {
  std::string_view tok;
  if (!token(v, tok)) return false;
  // The sign is set aside so that the leading-zero test sees the digits: `-0` passes and `-05`
  // goes on to the full check. A lone `-` leaves this empty, but from_chars has failed by then and
  // `digits.front()` is not evaluated.
  std::string_view digits = tok.substr(tok.starts_with('-') ? 1 : 0);
  if (auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out);
      r.ec == std::errc() && r.ptr == tok.data() + tok.size() && (digits.size() == 1 || digits.front() != '0')) {
    return true;
  }
  if (is_scalar_start(tok.front()) && !json::is_valid_scalar(tok)) return bad_scalar(tok);
  if (!is_integer_token(tok)) return type_error(tok, "i64");
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  if (r.ec != std::errc()) {
    return fail_at("invalid value: integer `" + std::string(tok) + "`, expected i64", last_of(tok));
  }
  return true;
}

bool Reader::read_texts(od::value& v, std::vector<std::string>& out) {
  std::string_view tok;
  if (!token(v, tok)) return false;
  // The type is tested on the token before the array is opened, so a wrong type is reported in
  // this reader's words and not as a simdjson error.
  if (tok.front() != '[') return type_error(tok, "a sequence");
  od::array arr;
  if (auto e = v.get_array().get(arr)) return fail_syntax(e);
  out.clear();
  for (auto item : arr) {
    od::value el;
    if (auto e = item.get(el)) return fail_syntax(e);
    if (!read_text(el, out.emplace_back())) return false;
  }
  return true;
}

// Unknown keys are skipped, but what they hold must still be JSON.
bool Reader::skip(od::value& v, int depth) {
  std::string_view tok;
  if (!token(v, tok)) return false;
  // `depth` counts the containers already open around the value. An unknown key of a package
  // starts at 2, so its value may nest 999 levels (3 to 1001); one of a version starts at 4 and
  // may nest 997. The test comes before the recursion, which bounds the stack used.
  if ((tok.front() == '[' || tok.front() == '{') && depth + 1 > kMaxNesting) {
    failure_ = {"recursion limit exceeded", tok.data(), true};
    return false;
  }
  switch (tok.front()) {
    case '"': return check_text(v);
    case '[': {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return fail_syntax(e);
      for (auto item : arr) {
        od::value el;
        if (auto e = item.get(el)) return fail_syntax(e);
        if (!skip(el, depth + 1)) return false;
      }
      return true;
    }
    case '{': {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return fail_syntax(e);
      // Keys in here are checked as strings but not compared, so a repeated key inside a skipped
      // object is accepted.
      for (auto item : obj) {
        od::field f;
        if (auto e = std::move(item).get(f)) return fail_syntax(e);
        std::string_view key;
        if (!key_of(f, key)) return false;
        if (!skip(f.value(), depth + 1)) return false;
      }
      return true;
    }
    default:
      // Skipped fields are mostly flags: those need no scan.
      if (tok == "true" || tok == "false" || tok == "null") return true;
      if (!json::is_valid_scalar(tok)) return bad_scalar(tok);
      return true;
  }
}

bool Reader::key_of(od::field& f, std::string_view& out) {
  // simdjson gives only where the key starts, so its end is searched for here.
  const char* start = f.key().raw();  // just after the opening quote
  const char* end = bytes_.data() + bytes_.size();
  const char* p = start;
  bool escaped = false;
  while (true) {
    while (p < end && *p != '"' && *p != '\\') ++p;
    if (p >= end || *p == '"') break;
    escaped = true;
    // Steps over the backslash and the byte it escapes, so an escaped quote does not end the key.
    // If the backslash is the last byte, `p` lands in the padding and the test below refuses the
    // key.
    p += 2;
  }
  if (p >= end) return fail_syntax(simdjson::STRING_ERROR);
  key_end_ = p;
  std::string_view raw(start, static_cast<size_t>(p - start));
  if (!escaped) {
    out = raw;
    return true;
  }
  scratch_.clear();
  // The view is widened by one byte on each side to take the quotes back in, making it a whole
  // string token.
  if (!json::read_string_token(std::string_view(start - 1, raw.size() + 2), scratch_)) {
    return fail_syntax(simdjson::STRING_ERROR);
  }
  out = scratch_;
  return true;
}

bool Reader::read_version(od::value& v, RawVersion& out, bool keep_texts) {
  std::string_view tok;
  if (!token(v, tok)) return false;
  if (tok.front() != '{') return type_error(tok, "struct RawVersion");
  od::object obj;
  if (auto e = v.get_object().get(obj)) return fail_syntax(e);
  // The record may still hold values of an earlier package, so each optional field is reset. The
  // two required ones need no reset: without them the read fails below.
  out.description.clear();
  out.icon.clear();
  out.dependencies.clear();
  out.downloads = 0;
  out.file_size = 0;
  uint32_t seen = 0;
  for (auto item : obj) {
    od::field f;
    if (auto e = std::move(item).get(f)) return fail_syntax(e);
    std::string_view key;
    if (!key_of(f, key)) return false;
    uint32_t bit = version_key(key);
    od::value& val = f.value();
    if (bit == 0) {
      if (!skip(val, 4)) return false;  // list, package, versions, version
      continue;
    }
    // Has to come before the value is read, because reading it may overwrite both `scratch_`,
    // which `key` may view, and `key_end_`.
    if (seen & bit) return fail_at("duplicate field `" + std::string(key) + "`", key_end_);
    seen |= bit;
    bool ok = true;
    switch (bit) {
      case kVersionNumber: ok = read_text(val, out.version_number); break;
      // Only the first version's description and icon reach the index, through `keep`. Those of
      // the others are still checked, so a bad one refuses the list all the same.
      case kDescription: ok = keep_texts ? read_text(val, out.description) : check_text(val); break;
      case kIcon: ok = keep_texts ? read_text(val, out.icon) : check_text(val); break;
      case kDependencies: ok = read_texts(val, out.dependencies); break;
      case kDownloadUrl: ok = read_text(val, out.download_url); break;
      case kDownloads: ok = read_u64(val, out.downloads); break;
      case kFileSize: ok = read_u64(val, out.file_size); break;
    }
    if (!ok) return false;
  }
  for (auto [bit, name] : {std::pair{kVersionNumber, "version_number"}, std::pair{kDownloadUrl, "download_url"}}) {
    if (!(seen & bit)) return fail_at("missing field `" + std::string(name) + "`", object_end());
  }
  return true;
}

bool Reader::read_package(od::value& v, RawPackage& out) {
  std::string_view tok;
  if (!token(v, tok)) return false;
  if (tok.front() != '{') return type_error(tok, "struct RawPackage");
  od::object obj;
  if (auto e = v.get_object().get(obj)) return fail_syntax(e);
  // As in `read_version`, the optional fields of the reused record are reset, while the required
  // ones are proved present at the end. `versions` is not cleared, so that its slots can be used
  // again.
  out.package_url.clear();
  out.date_updated.clear();
  out.rating_score = 0;
  out.is_pinned = out.is_deprecated = out.has_nsfw_content = false;
  out.categories.clear();
  size_t versions = 0;
  uint32_t seen = 0;
  for (auto item : obj) {
    od::field f;
    if (auto e = std::move(item).get(f)) return fail_syntax(e);
    std::string_view key;
    if (!key_of(f, key)) return false;
    uint32_t bit = package_key(key);
    od::value& val = f.value();
    if (bit == 0) {
      if (!skip(val, 2)) return false;  // list, package
      continue;
    }
    if (seen & bit) return fail_at("duplicate field `" + std::string(key) + "`", key_end_);
    seen |= bit;
    bool ok = true;
    switch (bit) {
      case kName: ok = read_text(val, out.name); break;
      case kFullName: ok = read_text(val, out.full_name); break;
      case kOwner: ok = read_text(val, out.owner); break;
      case kPackageUrl: ok = read_text(val, out.package_url); break;
      case kDateUpdated: ok = read_text(val, out.date_updated); break;
      case kRating: ok = read_i64(val, out.rating_score); break;
      case kPinned: ok = read_bool(val, out.is_pinned); break;
      case kDeprecated: ok = read_bool(val, out.is_deprecated); break;
      case kNsfw: ok = read_bool(val, out.has_nsfw_content); break;
      case kCategories: ok = read_texts(val, out.categories); break;
      case kVersions: {
        std::string_view vt;
        if (!token(val, vt)) return false;
        if (vt.front() != '[') return type_error(vt, "a sequence");
        od::array arr;
        if (auto e = val.get_array().get(arr)) return fail_syntax(e);
        for (auto entry : arr) {
          od::value el;
          if (auto e = entry.get(el)) return fail_syntax(e);
          // Slots left by earlier packages are filled again and the vector grows only when they
          // run out, which saves allocations over a long list.
          if (versions == out.versions.size()) out.versions.emplace_back();
          if (!read_version(el, out.versions[versions], versions == 0)) return false;
          ++versions;
        }
        break;
      }
    }
    if (!ok) return false;
  }
  // Drops the slots an earlier package left over: after one with five versions, a package with two
  // overwrites the first two and loses the other three here. Without a `versions` key the count is
  // 0 and the record ends up empty.
  out.versions.resize(versions);
  for (auto [bit, name] : {std::pair{kName, "name"}, std::pair{kFullName, "full_name"}, std::pair{kOwner, "owner"}}) {
    if (!(seen & bit)) return fail_at("missing field `" + std::string(name) + "`", object_end());
  }
  return true;
}

// The closing brace of the object just read: the iterator stands on the token after it,
// which for a record inside an array is "," or "]".
const char* Reader::object_end() {
  const char* at = nullptr;
  const char* begin = bytes_.data();
  if (doc_.current_location().get(at) != simdjson::SUCCESS) at = begin + bytes_.size();
  if (at < begin + bytes_.size() && *at == '}') return at;
  const char* p = at;
  // Goes back over white space alone. For `} ,` it steps from the comma over the space to the
  // brace; at any other character it gives up and the iterator's own place is used.
  while (p > begin) {
    --p;
    if (*p == '}') return p;
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') break;
  }
  return at;
}

void Reader::keep(RawPackage& raw, PackageIndex& index,
                  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>>& cats) {
  // Such a package is no error; it is just left out of the index and of the category counts. The
  // `front()` calls below rely on there being a version.
  if (raw.versions.empty() || !is_valid_full_name(raw.full_name)) return;
  Package& p = index.entries.emplace_back();
  p.name = std::move(raw.name);
  p.full_name = std::move(raw.full_name);
  p.owner = std::move(raw.owner);
  p.package_url = std::move(raw.package_url);
  p.date_updated = std::move(raw.date_updated);
  p.description = std::move(raw.versions.front().description);
  p.icon = std::move(raw.versions.front().icon);
  p.rating_score = raw.rating_score;
  p.is_pinned = raw.is_pinned;
  p.is_deprecated = raw.is_deprecated;
  p.has_nsfw_content = raw.has_nsfw_content;
  p.versions.reserve(raw.versions.size());
  for (RawVersion& v : raw.versions) {
    // The sum stops at UINT64_MAX. Comparing with what is still free avoids an addition that would
    // wrap round to a small number.
    p.downloads = p.downloads > UINT64_MAX - v.downloads ? UINT64_MAX : p.downloads + v.downloads;
    p.versions.push_back({std::move(v.version_number), std::move(v.dependencies), std::move(v.download_url), v.file_size});
  }
  // `cats` maps a category name to its place in `index.categories`. It holds positions and not
  // pointers because push_back may move the elements, and they hold only until `run` sorts that
  // list.
  for (const std::string& c : raw.categories) {
    auto it = cats.find(std::string_view(c));
    if (it == cats.end()) {
      cats.emplace(c, index.categories.size());
      index.categories.push_back({c, 1});
    } else {
      ++index.categories[it->second].count;
    }
  }
  p.categories = std::move(raw.categories);
}

Result<PackageIndex> Reader::failed() {
  std::string message = failure_.message;
  // The place just past the byte the message is about.
  size_t at = failure_.at ? static_cast<size_t>(failure_.at - bytes_.data()) + 1 : 0;
  // For a fault of the text the whole list is scanned again from its start, which also works after
  // `release_before`. Type errors, missing fields and repeated keys keep their own message and
  // place.
  if (failure_.syntax) {
    if (auto f = json::find_fault(bytes_, kMaxNesting)) {
      message = std::move(f->message);
      at = f->at;
    }
  }
  return fail(AppError::json(message + json::position_of(bytes_, at).suffix()));
}

Result<PackageIndex> Reader::run() {
  // A byte order mark is refused before simdjson sees the text, so the answer does not depend on
  // how the parser treats one.
  if (bytes_.substr(0, 3) == "\xEF\xBB\xBF") {
    failure_ = {"expected value", bytes_.data(), true};
    return failed();
  }
  // The last argument is the size of the buffer with its padding, which simdjson needs because it
  // reads in blocks that may run past the end of the text.
  if (auto e = parser_.iterate(bytes_.data(), bytes_.size(), bytes_.size() + PaddedBytes::kPadding).get(doc_)) {
    failure_ = {simdjson::error_message(e), bytes_.data(), true};
    return failed();
  }
  std::string_view root;
  auto e = doc_.raw_json_token().get(root);
  root = trim_token(root);
  if (e || root.empty()) {
    fail_syntax(e ? e : simdjson::EMPTY);
    return failed();
  }
  if (root.front() != '[') {
    if (is_scalar_start(root.front()) && !json::is_valid_scalar(root)) {
      bad_scalar(root);
    } else {
      type_error(root, "a sequence");
    }
    return failed();
  }
  od::array arr;
  if (auto e = doc_.get_array().get(arr)) {
    fail_syntax(e);
    return failed();
  }
  PackageIndex index;
  // Only a first value: `read_cached_index` and `keep_download` replace it with the file's own
  // time.
  index.fetched_at = std::chrono::floor<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
      std::chrono::system_clock::now());
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> cats;
  // One record serves the whole list. `keep` leaves its strings moved from, and `read_package`
  // clears or assigns each before it is used again.
  RawPackage raw;
  for (auto item : arr) {
    od::value v;
    if (auto e = item.get(v)) {
      fail_syntax(e);
      return failed();
    }
    if (!read_package(v, raw)) return failed();
    keep(raw, index, cats);
    // What lies behind is read; a mapped list gives those pages back as the index grows.
    if (const char* at = nullptr;
        doc_.current_location().get(at) == simdjson::SUCCESS && at - released_ >= kReleaseStep) {
      source_.release_before(at);
      released_ = at;
    }
  }
  // Past the array the iterator stands out of bounds unless something follows it.
  if (const char* at = nullptr; doc_.current_location().get(at) == simdjson::SUCCESS) {
    failure_ = {"trailing characters", at, true};
    return failed();
  }
  // `index_info` takes the first 30, so the order matters. Being stable, the sort leaves
  // categories with equal counts in the order they first appeared.
  std::stable_sort(index.categories.begin(), index.categories.end(),
                   [](const CategoryCount& a, const CategoryCount& b) { return a.count > b.count; });
  index.by_name.reserve(index.entries.size());
  index.lowered.reserve(index.entries.size());
  for (size_t i = 0; i < index.entries.size(); ++i) {
    const Package& p = index.entries[i];
    // When a full name occurs twice, the later entry wins: with the same name at 3 and 7,
    // `find_package` answers entry 7, though both stay in `entries`. `by_name` and `lowered` go by
    // position, so `entries` must not be reordered after this.
    index.by_name.insert_or_assign(p.full_name, i);
    index.lowered.push_back({lower(p.name), lower(p.owner), lower(p.description)});
  }
  return index;
}

}  // namespace

Result<PackageIndex> parse_index(const PaddedBytes& bytes) {
  try {
    return Reader(bytes).run();
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an ordinary error, so a caller such as
    // `load_or_download_index` can still try the older cache file.
    return fail(AppError::json("out of memory while reading the package list"));
  }
}

Result<PackageIndex> parse_index(std::string_view bytes) { return parse_index(PaddedBytes::copy_of(bytes)); }

const Package* find_package(const PackageIndex& index, std::string_view full_name) {
  auto it = index.by_name.find(full_name);
  // The pointer leads into `index.entries`, so it is good only while the index lives and is not
  // changed. Null means the name is not listed.
  return it == index.by_name.end() ? nullptr : &index.entries[it->second];
}

const PackageVersion* find_version(const Package& package, std::string_view version_number) {
  for (const auto& v : package.versions) {
    // Compares the exact text, so `1.0` does not find `1.0.0`.
    if (v.version_number == version_number) return &v;
  }
  return nullptr;
}

}  // namespace tovik::thunderstore
